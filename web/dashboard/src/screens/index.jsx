// The screen of each surface id.
import { Kits, Skills } from "./kits.jsx";
import { Projects, ProjectDashboard } from "./projects.jsx";
import { Sessions, SessionDetail } from "./sessions.jsx";
import { Activity } from "./activity.jsx";
import { Plans, PlanDetail, PlanReader, Kanban, Journals, JournalDetail } from "./plans.jsx";
import { Hooks, MCP, Subagents, AgentModels, Commands, Workflows } from "./inventory.jsx";
import { GlobalConfig, EffectiveConfig, ProjectConfig, Settings, Statusline, Onboarding } from "./config.jsx";
import { Overview, SystemDashboard, Database, Migrate, Profile, Changelog, Security, Feedback, Insights, Usage, Secrets } from "./system.jsx";

export const SCREENS = {
  overview: Overview,
  system: SystemDashboard,
  plans: Plans,
  projects: Projects,
  activity: Activity,
  sessions: Sessions,
  profile: Profile,
  changelog: Changelog,
  security: Security,
  "global-config": GlobalConfig,
  "project-config": ProjectConfig,
  "effective-config": EffectiveConfig,
  settings: Settings,
  "settings-database": Database,
  onboarding: Onboarding,
  statusline: Statusline,
  migrate: Migrate,
  kits: Kits,
  agents: Subagents,
  "agent-models": AgentModels,
  commands: Commands,
  skills: Skills,
  workflows: Workflows,
  mcp: MCP,
  "project-dashboard": ProjectDashboard,
  "plan-detail": PlanDetail,
  "plan-reader": PlanReader,
  "session-detail": SessionDetail,
  kanban: Kanban,
  hooks: Hooks,
  feedback: Feedback,
  journals: Journals,
  "journal-detail": JournalDetail,
  insights: Insights,
  usage: Usage,
  secrets: Secrets,
};
