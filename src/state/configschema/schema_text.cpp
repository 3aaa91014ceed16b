// The embedded JSON Schema (draft-07) of config.yaml. Editors that honour the
// schema directive line show its descriptions; the settings writers and
// `config prefs validate` check files against it.
#include "state/configschema/configschema.h"

namespace zv::configschema {

// The raw-string delimiter is needed: the branch_pattern default contains a parenthesis followed
// by a quote, which would end a plain raw string. Backslashes reach the JSON parser as written, so
// "\\S" decodes to the regex \S. "$id" repeats kSchemaAddress by hand; change both together.
// Unknown top-level keys are rejected, so a new setting needs an entry here, and each "$ref" needs
// its target under "definitions". "default" is only an annotation in draft-07 and fills in
// nothing. Under semantic_decision, "required" inside "if" stops a missing provider from matching
// and wrongly restricting model to the two listed names.
const std::string_view kSchemaText = R"zvschema({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "https://releases.zolvane.dev/schemas/config/v1.json",
  "title": "Zolvane configuration",
  "description": "Describes config.yaml at both scopes: the user file under the product home and the project file under .zolvane/. The project file is deep-merged over the user file. Field names are snake_case; keys under `hooks` and `skills` are identifiers and are not converted to snake_case.",
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "keys": {
      "type": "object",
      "description": "Provider API keys written by `zv setup`. Never commit them in a project file.",
      "additionalProperties": false,
      "properties": {
        "anthropic": {
          "type": "string",
          "description": "Anthropic API key."
        },
        "openai": {
          "type": "string",
          "description": "OpenAI API key."
        }
      }
    },
    "provider": {
      "type": "object",
      "description": "Provider and model selection.",
      "additionalProperties": false,
      "properties": {
        "default": {
          "type": "string",
          "description": "Default provider id."
        },
        "model": {
          "type": "string",
          "description": "Default model id."
        },
        "image": {
          "type": "string",
          "description": "Model used for image generation."
        }
      }
    },
    "kit": {
      "type": "object",
      "description": "Kit preferences.",
      "additionalProperties": false,
      "properties": {
        "default": {
          "type": "string",
          "description": "Kit installed by default."
        },
        "channel": {
          "type": "string",
          "description": "Remote kit registry channel.",
          "enum": [
            "stable",
            "beta"
          ]
        }
      }
    },
    "telemetry": {
      "type": "object",
      "description": "Telemetry preferences.",
      "additionalProperties": false,
      "properties": {
        "enabled": {
          "type": "boolean",
          "description": "Send anonymous usage telemetry."
        }
      }
    },
    "api": {
      "type": "object",
      "description": "Local API server settings.",
      "additionalProperties": false,
      "properties": {
        "token": {
          "type": "string",
          "description": "Bearer token of the local API server. Never commit it in a project file."
        }
      }
    },
    "adapters": {
      "type": "object",
      "description": "Adapter selection from `zv setup`.",
      "additionalProperties": false,
      "properties": {
        "enabled": {
          "type": "string",
          "description": "Comma-separated adapter ids, for example \"claude-code,codex\"."
        }
      }
    },
    "codex": {
      "type": "object",
      "description": "Codex answers from `zv setup`.",
      "additionalProperties": false,
      "properties": {
        "api_key_env_var": {
          "type": "string",
          "description": "Environment variable Codex reads the OpenAI key from."
        },
        "default_model": {
          "type": "string",
          "description": "Model written to the Codex configuration."
        },
        "provider": {
          "type": "string",
          "description": "Codex backend provider.",
          "enum": [
            "openai",
            "azure",
            "bedrock"
          ]
        }
      }
    },
    "updates": {
      "type": "object",
      "description": "Executable self-update preferences.",
      "additionalProperties": false,
      "properties": {
        "enabled": {
          "type": "boolean",
          "description": "Opt in to desktop auto-update."
        },
        "channel": {
          "type": "string",
          "description": "Executable update channel.",
          "enum": [
            "stable",
            "beta"
          ]
        },
        "registry_url": {
          "type": "string",
          "description": "Override of the update metadata root (staging only)."
        },
        "cli_path": {
          "type": "string",
          "description": "The `zv` executable paired with desktop auto-update. When empty, the command line records the `zv` found first on the search path here; set it to override."
        },
        "kit_recovery": {
          "type": "boolean",
          "description": "Let a desktop kit install or update that needs a newer product version update and resume automatically. Independent of `enabled`.",
          "default": true
        }
      }
    },
    "backups": {
      "type": "object",
      "description": "Snapshot behaviour.",
      "additionalProperties": false,
      "properties": {
        "enabled": {
          "type": "boolean",
          "description": "Take a whole-project snapshot on routine refreshes (`zv update` without `--force` otherwise captures only what it changes; `zv init` otherwise takes none). Destructive effects always snapshot.",
          "default": false
        },
        "scope": {
          "type": "string",
          "description": "Capture scope of user-home snapshots.",
          "enum": [
            "full",
            "lean"
          ],
          "default": "lean"
        },
        "keep_last": {
          "type": "integer",
          "description": "Snapshots to retain; 0 disables pruning.",
          "minimum": 0,
          "default": 20
        }
      }
    },
    "auto_update": {
      "type": "object",
      "description": "Opt-in lazy auto-update of the command line. The channel comes from `updates.channel`.",
      "additionalProperties": false,
      "properties": {
        "schedule": {
          "type": "string",
          "description": "How often a `zv` run starts a background update.",
          "enum": [
            "daily",
            "weekly",
            "off"
          ]
        },
        "projects": {
          "type": "array",
          "description": "Absolute project directories updated in the background when clean and idle.",
          "items": {
            "type": "string"
          },
          "uniqueItems": true
        }
      }
    },
    "usage_limits": {
      "type": "object",
      "description": "Usage-limit polling preferences for `zv usage limits` and the dashboard.",
      "additionalProperties": false,
      "properties": {
        "advanced": {
          "type": "object",
          "description": "Opt-in polling of provider usage endpoints with the user's existing access tokens.",
          "additionalProperties": false,
          "properties": {
            "enabled": {
              "type": "boolean",
              "description": "Master switch of advanced polling."
            },
            "providers": {
              "type": "object",
              "description": "Per-provider switches keyed by provider id.",
              "additionalProperties": {
                "type": "boolean"
              }
            },
            "auto_disabled": {
              "type": "object",
              "description": "Reason codes of providers that were switched off automatically.",
              "additionalProperties": {
                "type": "string"
              }
            },
            "auto_detect_plan": {
              "type": "boolean",
              "description": "Label provider-reported rows with the plan the provider named. Unset means on."
            }
          }
        },
        "refresh_interval_seconds": {
          "type": "integer",
          "description": "Dashboard poll cadence in seconds.",
          "minimum": 30,
          "maximum": 300
        },
        "ack_last_at": {
          "type": "string",
          "description": "Timestamp (RFC 3339) of the most recent risk acknowledgement for advanced polling."
        },
        "opted_out_at": {
          "type": "string",
          "description": "Timestamp (RFC 3339) recorded when advanced polling was switched off."
        }
      }
    },
    "secrets": {
      "type": "object",
      "description": "Where `zv secrets` keeps values on this host. Set `backend` to `file` where the operating system's keychain is unusable: the vault is then an age-encrypted file opened with a passphrase, whose recovery keys `zv secrets recovery` manages.",
      "additionalProperties": false,
      "properties": {
        "backend": {
          "type": "string",
          "description": "Storage backend of secret values.",
          "enum": [
            "keychain",
            "file"
          ],
          "default": "keychain"
        },
        "vault_path": {
          "type": "string",
          "description": "Absolute path of the file backend's vault. Default: secrets/vault.age under the product home."
        },
        "hints": {
          "type": "boolean",
          "description": "Record and show a value hint (a recognised public prefix and the last four characters, for values of 16 characters or more) in `zv secrets list`, `get` and `search`. False records none and hides any stored one.",
          "default": true
        }
      }
    },
    "assertions": {
      "type": "array",
      "description": "Code assertions and rules to enforce.",
      "default": [],
      "items": {
        "type": "object",
        "properties": {
          "pattern": {
            "type": "string",
            "description": "Glob pattern or regular expression of the paths to match."
          },
          "rule": {
            "type": "string",
            "description": "Rule to enforce."
          },
          "message": {
            "type": "string",
            "description": "Message when the assertion fails."
          }
        }
      }
    },
    "coding_level": {
      "type": "integer",
      "description": "The user's experience level: -1 disabled, 0 eli5, 1 junior, 2 mid-level, 3 senior, 4 tech-lead, 5 god-mode.",
      "minimum": -1,
      "maximum": 5,
      "default": -1
    },
    "docs": {
      "type": "object",
      "description": "Documentation settings.",
      "additionalProperties": false,
      "properties": {
        "max_loc": {
          "type": "integer",
          "description": "Maximum lines per documentation file.",
          "minimum": 100,
          "maximum": 5000,
          "default": 800
        }
      }
    },
    "gemini": {
      "type": "object",
      "description": "Gemini command-line configuration.",
      "additionalProperties": false,
      "properties": {
        "model": {
          "type": "string",
          "description": "Gemini model for its commands.",
          "enum": [
            "gemini-2.5-flash",
            "gemini-2.5-pro",
            "gemini-3.1-pro-preview",
            "gemini-3-flash-preview"
          ],
          "default": "gemini-3-flash-preview"
        }
      }
    },
    "hooks": {
      "type": "object",
      "description": "Per-hook switches keyed by the hook script's basename. An absent hook is enabled; false makes the script exit without acting.",
      "propertyNames": {
        "pattern": "^[a-z0-9]+(?:-[a-z0-9]+)*$"
      },
      "additionalProperties": {
        "type": "boolean"
      }
    },
    "journal": {
      "type": "object",
      "description": "Journal workflow preferences.",
      "additionalProperties": false,
      "properties": {
        "auto": {
          "type": "boolean",
          "description": "When true the workflows (plan, cook, fix, ship, bootstrap) run `/zv-journal` on completion; when false the automatic step is skipped and \"journal skipped by preference\" is printed. On-demand journals are unaffected.",
          "default": true
        }
      }
    },
    "locale": {
      "type": "object",
      "description": "Language settings.",
      "additionalProperties": false,
      "properties": {
        "thinking_language": {
          "type": [
            "string",
            "null"
          ],
          "description": "Language of the model's thinking (null: English).",
          "default": null
        },
        "response_language": {
          "type": [
            "string",
            "null"
          ],
          "description": "Language of responses (null: match the user).",
          "default": null
        }
      }
    },
    "paths": {
      "type": "object",
      "description": "Directory paths.",
      "additionalProperties": false,
      "properties": {
        "docs": {
          "type": "string",
          "description": "Documentation directory.",
          "default": "docs"
        },
        "plans": {
          "type": "string",
          "description": "Plans directory.",
          "default": "plans"
        }
      }
    },
    "plan": {
      "type": "object",
      "description": "Plan naming and validation.",
      "additionalProperties": false,
      "properties": {
        "naming_format": {
          "type": "string",
          "description": "Plan directory name format; variables {date}, {issue}, {slug}.",
          "default": "{date}-{issue}-{slug}"
        },
        "date_format": {
          "type": "string",
          "description": "Date format of plan names (moment-style tokens).",
          "default": "YYMMDD-HHmm"
        },
        "issue_prefix": {
          "type": "string",
          "description": "Prefix of issue references.",
          "default": "GH-"
        },
        "reports_dir": {
          "type": "string",
          "description": "Reports subdirectory within a plan.",
          "default": "reports"
        },
        "resolution": {
          "type": "object",
          "description": "Plan context resolution.",
          "additionalProperties": false,
          "properties": {
            "order": {
              "type": "array",
              "description": "Order of resolution strategies.",
              "items": {
                "type": "string",
                "enum": [
                  "session",
                  "branch",
                  "directory"
                ]
              },
              "default": [
                "session",
                "branch"
              ]
            },
            "branch_pattern": {
              "type": "string",
              "description": "Regular expression that extracts the plan slug from a branch name.",
              "default": "(?:feat|fix|chore|refactor|docs)/(?:[^/]+/)?(.+)"
            }
          }
        },
        "validation": {
          "type": "object",
          "description": "Plan validation.",
          "additionalProperties": false,
          "properties": {
            "mode": {
              "type": "string",
              "description": "prompt asks questions, auto validates automatically, strict requires all, none skips.",
              "enum": [
                "prompt",
                "auto",
                "strict",
                "none"
              ],
              "default": "prompt"
            },
            "min_questions": {
              "type": "integer",
              "description": "Fewest validation questions.",
              "minimum": 0,
              "maximum": 20,
              "default": 3
            },
            "max_questions": {
              "type": "integer",
              "description": "Most validation questions.",
              "minimum": 1,
              "maximum": 20,
              "default": 8
            },
            "focus_areas": {
              "type": "array",
              "description": "Focus areas of the questions.",
              "items": {
                "type": "string",
                "enum": [
                  "assumptions",
                  "risks",
                  "tradeoffs",
                  "architecture",
                  "security",
                  "performance",
                  "testing",
                  "dependencies"
                ]
              },
              "default": [
                "assumptions",
                "risks",
                "tradeoffs",
                "architecture"
              ]
            }
          }
        }
      }
    },
    "privacy_block": {
      "type": "boolean",
      "description": "The hook that blocks reads of sensitive files (.env, credentials).",
      "default": true
    },
    "project": {
      "type": "object",
      "description": "Project type detection.",
      "additionalProperties": false,
      "properties": {
        "type": {
          "type": "string",
          "description": "auto detects from the package manifest.",
          "enum": [
            "auto",
            "library",
            "application",
            "monorepo",
            "cli",
            "api",
            "web",
            "mobile"
          ],
          "default": "auto"
        },
        "package_manager": {
          "type": "string",
          "description": "auto detects from the lock file.",
          "enum": [
            "auto",
            "npm",
            "yarn",
            "pnpm",
            "bun"
          ],
          "default": "auto"
        },
        "framework": {
          "type": "string",
          "description": "auto detects from the dependencies.",
          "enum": [
            "auto",
            "react",
            "vue",
            "angular",
            "svelte",
            "nextjs",
            "nuxt",
            "express",
            "nestjs",
            "fastify",
            "none"
          ],
          "default": "auto"
        }
      }
    },
    "simplify": {
      "type": "object",
      "description": "The code-simplifier gate (a prompt-submit hook). Signals are recomputed for each prompt from the working tree's difference to the last commit.",
      "additionalProperties": false,
      "properties": {
        "threshold": {
          "type": "object",
          "description": "Diff-size limits that trigger the gate.",
          "properties": {
            "loc_delta": {
              "type": "integer",
              "description": "Lines added plus removed across all files.",
              "minimum": 0,
              "default": 400
            },
            "file_count": {
              "type": "integer",
              "description": "Files modified.",
              "minimum": 0,
              "default": 8
            },
            "single_file_loc": {
              "type": "integer",
              "description": "Lines added in one file.",
              "minimum": 0,
              "default": 200
            }
          }
        },
        "gate": {
          "type": "object",
          "description": "Gate switches.",
          "properties": {
            "enabled": {
              "type": "boolean",
              "description": "Master switch (opt-in). The environment variable QM_SIMPLIFY_DISABLED set to 1 always bypasses the gate.",
              "default": false
            },
            "hard_verbs": {
              "type": "array",
              "description": "Verbs that block (exit 2).",
              "items": {
                "type": "string"
              },
              "default": [
                "ship",
                "merge",
                "pr",
                "deploy",
                "publish"
              ]
            },
            "soft_verbs": {
              "type": "array",
              "description": "Verbs that only warn.",
              "items": {
                "type": "string"
              },
              "default": [
                "commit",
                "finalize",
                "release"
              ]
            }
          }
        }
      }
    },
    "skills": {
      "type": "object",
      "description": "Per-skill configuration keyed by skill id.",
      "propertyNames": {
        "pattern": "^[a-z0-9]+(?:-[a-z0-9]+)*$"
      },
      "properties": {
        "research": {
          "type": "object",
          "description": "The research skill.",
          "properties": {
            "use_gemini": {
              "type": "boolean",
              "description": "Use the Gemini command line for research (opt-in).",
              "default": false
            }
          }
        }
      },
      "additionalProperties": {
        "type": "object"
      }
    },
    "statusline": {
      "type": "string",
      "description": "Status line mode: all features, two or three lines, a single text line, disabled.",
      "enum": [
        "full",
        "compact",
        "minimal",
        "none"
      ],
      "default": "full"
    },
    "statusline_colors": {
      "type": "boolean",
      "description": "Render the status line with ANSI colours.",
      "default": true
    },
    "statusline_layout": {
      "type": "object",
      "description": "Layout tree written by the status line builder; its shape is not constrained here."
    },
    "statusline_quota": {
      "type": "boolean",
      "description": "Show the five-hour and weekly quota chips for native Claude subscription sessions.",
      "default": true
    },
    "trust": {
      "type": "object",
      "description": "Trust mode for auto-approval.",
      "additionalProperties": false,
      "properties": {
        "passphrase": {
          "type": [
            "string",
            "null"
          ],
          "description": "Passphrase that enables trust mode (null: disabled). Never commit it in a project file.",
          "default": null
        },
        "enabled": {
          "type": "boolean",
          "description": "Whether trust mode is on.",
          "default": false
        }
      }
    },
    "workflow_artifact_gate": {
      "type": "object",
      "description": "Review artifact gate of the fix and cook workflows.",
      "additionalProperties": false,
      "properties": {
        "enabled": {
          "type": "boolean",
          "description": "Runtime switch after the hook itself is enabled.",
          "default": true
        },
        "soft_stages": {
          "type": "array",
          "description": "Stages that warn when proof is missing.",
          "items": {
            "type": "string"
          },
          "default": [
            "finalize",
            "commit"
          ]
        },
        "hard_stages": {
          "type": "array",
          "description": "Stages that block when artifacts fail validation.",
          "items": {
            "type": "string"
          },
          "default": [
            "ship",
            "push",
            "pr",
            "deploy"
          ]
        },
        "high_risk_auto_stop": {
          "type": "boolean",
          "description": "Require human approval for high-risk automatic workflows.",
          "default": true
        }
      }
    },
    "worktree": {
      "type": "object",
      "description": "Default location of `zv-worktree`.",
      "additionalProperties": false,
      "properties": {
        "root": {
          "type": [
            "string",
            "null"
          ],
          "description": "Default worktree root unless --worktree-root is passed. The project scope honours only a relative value (resolved from the project root, for example \"../my-app-worktrees\"); the user scope may also hold an absolute path.",
          "default": null
        }
      }
    },
    "secret_store": {
      "type": "object",
      "description": "The secret store the user chose, read by the zv-vault and zv-docs skills so that an agent follows the choice instead of asking. It names a store, never a credential.",
      "additionalProperties": false,
      "properties": {
        "choice": {
          "type": "string",
          "description": "zv-vault (the product's own secrets store), env-file (the project keeps .env.* files by choice) or external:<name> for another secret manager (for example external:1password). Unset means no choice yet; the project scope overrides the user scope.",
          "pattern": "^(zv-vault|env-file|external:[a-z0-9]+(?:-[a-z0-9]+)*)$"
        }
      }
    },
    "extensions": {
      "type": "object",
      "description": "Settings this build does not model: nothing here is validated, converted or guaranteed to survive a future version."
    },
    "content": {
      "type": "object",
      "description": "The multi-channel content automation daemon (`zv content`).",
      "properties": {
        "enabled": {
          "type": "boolean",
          "description": "Enable the content engine.",
          "default": false
        },
        "poll_interval_ms": {
          "type": "number",
          "description": "Poll interval in milliseconds.",
          "default": 60000
        },
        "platforms": {
          "type": "object",
          "description": "Per-platform settings.",
          "additionalProperties": false,
          "properties": {
            "x": {
              "type": "object",
              "description": "X publishing.",
              "additionalProperties": false,
              "properties": {
                "enabled": {
                  "type": "boolean",
                  "description": "Enable publishing on X.",
                  "default": false
                },
                "max_posts_per_day": {
                  "type": "integer",
                  "description": "Posts per day on X.",
                  "default": 5
                },
                "thread_max_parts": {
                  "type": "integer",
                  "description": "Parts of a thread.",
                  "default": 6
                }
              }
            },
            "facebook": {
              "type": "object",
              "description": "Facebook publishing.",
              "additionalProperties": false,
              "properties": {
                "enabled": {
                  "type": "boolean",
                  "description": "Enable publishing on Facebook.",
                  "default": false
                },
                "page_id": {
                  "type": "string",
                  "description": "Facebook page id.",
                  "default": ""
                },
                "max_posts_per_day": {
                  "type": "integer",
                  "description": "Posts per day on Facebook.",
                  "default": 3
                }
              }
            }
          }
        },
        "review_mode": {
          "type": "string",
          "description": "auto publishes at once, manual requires approval, hybrid is automatic for low risk.",
          "enum": [
            "auto",
            "manual",
            "hybrid"
          ],
          "default": "auto"
        },
        "schedule": {
          "type": "object",
          "description": "Scheduling.",
          "additionalProperties": false,
          "properties": {
            "timezone": {
              "type": "string",
              "description": "IANA time zone.",
              "default": "UTC"
            },
            "quiet_hours_start": {
              "type": "string",
              "description": "Start of quiet hours (HH:MM).",
              "default": "23:00"
            },
            "quiet_hours_end": {
              "type": "string",
              "description": "End of quiet hours (HH:MM).",
              "default": "06:00"
            }
          }
        },
        "self_improvement": {
          "type": "object",
          "description": "Engagement tracking.",
          "additionalProperties": false,
          "properties": {
            "enabled": {
              "type": "boolean",
              "description": "Enable engagement tracking and self-improvement.",
              "default": true
            },
            "engagement_check_interval_hours": {
              "type": "number",
              "description": "Hours between engagement checks.",
              "default": 6
            },
            "top_performing_count": {
              "type": "integer",
              "description": "Top posts to analyse.",
              "default": 10
            }
          }
        },
        "max_content_per_day": {
          "type": "integer",
          "description": "Content items per day across all platforms.",
          "default": 10
        },
        "content_dir": {
          "type": "string",
          "description": "Directory of content media files.",
          "default": "~/.quillmere/content/"
        },
        "db_path": {
          "type": "string",
          "description": "Path of the content SQLite database.",
          "default": "~/.quillmere/content.db"
        }
      }
    },
    "watch": {
      "type": "object",
      "description": "The issue auto-implementation daemon (`zv watch`).",
      "properties": {
        "poll_interval_ms": {
          "type": "number",
          "description": "Poll interval in milliseconds.",
          "minimum": 10000,
          "default": 30000
        },
        "max_turns_per_issue": {
          "type": "integer",
          "description": "Conversation turns per issue.",
          "minimum": 1,
          "default": 10
        },
        "max_issues_per_hour": {
          "type": "integer",
          "description": "Issues processed per hour.",
          "minimum": 1,
          "default": 10
        },
        "exclude_authors": {
          "type": "array",
          "description": "User names whose issues are ignored.",
          "items": {
            "type": "string"
          },
          "default": []
        },
        "show_branding": {
          "type": "boolean",
          "description": "Show the product's branding in issue comments.",
          "default": true
        },
        "log_max_bytes": {
          "type": "integer",
          "description": "Largest log file in bytes (0: unlimited).",
          "minimum": 0,
          "default": 0
        },
        "timeouts": {
          "type": "object",
          "description": "Phase time limits.",
          "additionalProperties": false,
          "properties": {
            "brainstorm_sec": {
              "type": "number",
              "description": "Brainstorm phase, seconds.",
              "default": 300
            },
            "plan_sec": {
              "type": "number",
              "description": "Planning phase, seconds.",
              "default": 600
            },
            "implement_sec": {
              "type": "number",
              "description": "Implementation phase, seconds (five hours).",
              "default": 18000
            }
          }
        }
      }
    },
    "visual": {
      "type": "object",
      "description": "Editorial visual layer, consulted by the HTML-emitting skills zv-preview, zv-plan, zv-brainstorm, zv-advise, zv-cti-expert, zv-retro and zv-show-off. Precedence: command-line flag, then project file, then user file, then default; there is no environment tier. A corrupt file falls back to the default with a warning.",
      "additionalProperties": false,
      "properties": {
        "antv": {
          "type": "object",
          "description": "The AntV Infographic bundle (about 200 templates) loaded from a CDN with subresource integrity; meant for three or more panels only.",
          "additionalProperties": false,
          "properties": {
            "enabled": {
              "type": "boolean",
              "description": "False skips AntV and falls back to Mermaid, Chart.js or hand-written SVG.",
              "default": true
            },
            "version": {
              "type": "string",
              "description": "Pinned bundle version; change it only together with `integrity`.",
              "default": "0.2.19"
            },
            "integrity": {
              "type": "string",
              "description": "Subresource-integrity value of the CDN bundle (\"sha384-\" followed by 64 base64 characters) of the pinned version's published package."
            }
          }
        },
        "diagram_design": {
          "type": "object",
          "description": "Self-contained editorial SVG diagrams without scripts.",
          "additionalProperties": false,
          "properties": {
            "enabled": {
              "type": "boolean",
              "description": "Enable the diagram layer.",
              "default": true
            },
            "validators": {
              "type": "boolean",
              "description": "Run the diagram self-check scripts; a failure only warns on standard error.",
              "default": true
            },
            "accent": {
              "type": "string",
              "description": "Accent colour.",
              "default": "#b8232c"
            },
            "motion": {
              "type": "string",
              "description": "Motion tier: static, staggered fade-in respecting reduced-motion, user-driven steps, subtle background repeat.",
              "enum": [
                "none",
                "reveal",
                "step",
                "loop"
              ],
              "default": "none"
            }
          }
        }
      }
    },
    "semantic_decision": {
      "type": "object",
      "description": "Semantic decisions (user scope only; a project file may only disable or narrow them). Credentials are never stored here.",
      "additionalProperties": false,
      "properties": {
        "enabled": {
          "type": "boolean",
          "description": "Master switch.",
          "default": false
        },
        "provider": {
          "type": "string",
          "description": "Provider.",
          "enum": [
            "redirezi",
            "cloudflare",
            "openrouter",
            "openai-compatible"
          ]
        },
        "base_url": {
          "type": "string",
          "description": "API base of the openai-compatible provider only: https://..., or http:// to a loopback host; no credentials, query or fragment.",
          "minLength": 1,
          "maxLength": 2048,
          "pattern": "^(?:https://[^\\s?#@]+|http://(?:localhost|127(?:\\.[0-9]{1,3}){3}|\\[::1\\])(?::[0-9]+)?(?:/[^\\s?#@]*)?)$"
        },
        "model": {
          "type": "string",
          "description": "Model.",
          "minLength": 1,
          "maxLength": 128,
          "pattern": "^[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}$"
        },
        "timeout_ms": {
          "type": "integer",
          "description": "Time limit in milliseconds.",
          "minimum": 100,
          "maximum": 30000,
          "default": 5000
        },
        "consumers": {
          "type": "object",
          "description": "Per-consumer switches.",
          "additionalProperties": false,
          "properties": {
            "review-triage": {
              "type": "boolean"
            },
            "domain-routing": {
              "type": "boolean"
            },
            "fix-complexity": {
              "type": "boolean"
            },
            "workflow-controller": {
              "type": "boolean"
            },
            "orchestration-risk": {
              "type": "boolean"
            },
            "skill-routing-eval": {
              "type": "boolean"
            },
            "ui-regression": {
              "type": "boolean"
            },
            "test-impact": {
              "type": "boolean"
            },
            "e2e-classification": {
              "type": "boolean"
            }
          }
        }
      },
      "if": {
        "required": [
          "provider"
        ],
        "properties": {
          "provider": {
            "const": "cloudflare"
          }
        }
      },
      "then": {
        "properties": {
          "model": {
            "enum": [
              "clef",
              "clef-flash"
            ]
          }
        }
      }
    },
    "skill_routing": {
      "type": "object",
      "description": "Skill routing (user scope only; a project file may only disable it).",
      "additionalProperties": false,
      "properties": {
        "cloud_discovery": {
          "type": "boolean",
          "description": "With ZOLVANE_VENDRA set to 1, send a redacted keyword query to the Vendra search when no local skill answers a route. Results are untrusted suggestions and nothing is installed.",
          "default": false
        }
      }
    },
    "skill_self_improve": {
      "type": "object",
      "description": "Skill self-improvement events (user scope only; a project file may only disable them).",
      "additionalProperties": false,
      "properties": {
        "enabled": {
          "type": "boolean",
          "description": "Record a redacted local event when a Claude Code or Codex session that used a skill ends, and list skills worth a zv-dogfood review in `zv skills self-improve status`. No transcript text, tool output, secret or path is stored and no model runs.",
          "default": false
        }
      }
    },
    "features": {
      "type": "object",
      "description": "Preview feature switches; user scope only: a project file never switches a feature.",
      "additionalProperties": false,
      "properties": {
        "skill_store": {
          "type": "boolean",
          "description": "Store-backed skill projection. Unset follows the committed store mode; mirrors ZOLVANE_SKILL_STORE, which wins when set."
        },
        "vendra": {
          "type": "boolean",
          "description": "The Vendra source provider. Unset follows the committed store mode; mirrors ZOLVANE_VENDRA."
        },
        "skill_overlays": {
          "type": "boolean",
          "description": "Registers the `zv skills kit` personal kit commands. Unset is on; mirrors ZOLVANE_SKILL_OVERLAYS."
        },
        "skill_exec_broker": {
          "type": "boolean",
          "description": "Sandboxed skill script execution. Unset is off; mirrors ZOLVANE_SKILL_EXEC_BROKER."
        },
        "skill_runtime": {
          "type": "boolean",
          "description": "Per-skill runtime environments. Unset is on; mirrors ZOLVANE_SKILL_RUNTIME (0 turns it off)."
        }
      }
    },
    "agent_models": {
      "type": "object",
      "description": "Per-runtime models of emitted agents, by capability tier or per agent. A runtime absent here, or a tier or agent absent under it, keeps that adapter's built-in default. Precedence: per-agent over tier, project over user.",
      "additionalProperties": false,
      "properties": {
        "claude-code": {
          "$ref": "#/definitions/runtime_claude_code"
        },
        "codex": {
          "$ref": "#/definitions/runtime_codex"
        },
        "cursor": {
          "$ref": "#/definitions/runtime_cursor"
        },
        "omp": {
          "$ref": "#/definitions/runtime_omp"
        },
        "pi": {
          "$ref": "#/definitions/runtime_pi"
        }
      }
    }
  },
  "definitions": {
    "tier_model": {
      "type": "string",
      "description": "Model of this capability tier.",
      "minLength": 1,
      "pattern": "^\\S+$"
    },
    "agents_model_only": {
      "type": "object",
      "description": "Per-agent overrides keyed by the agent's name.",
      "propertyNames": {
        "pattern": "^[a-z0-9]+(?:-[a-z0-9]+)*$"
      },
      "additionalProperties": {
        "type": "object",
        "additionalProperties": false,
        "properties": {
          "model": {
            "type": "string",
            "description": "Model of this agent; outranks every tier override.",
            "pattern": "^\\S+$"
          }
        },
        "minProperties": 1
      }
    },
    "agents_with_effort": {
      "type": "object",
      "description": "Per-agent overrides keyed by the agent's name.",
      "propertyNames": {
        "pattern": "^[a-z0-9]+(?:-[a-z0-9]+)*$"
      },
      "additionalProperties": {
        "type": "object",
        "additionalProperties": false,
        "properties": {
          "model": {
            "type": "string",
            "description": "Model of this agent; outranks every tier override.",
            "pattern": "^\\S+$"
          },
          "reasoning_effort": {
            "type": "string",
            "description": "Reasoning effort, emitted only together with a resolved model.",
            "pattern": "^[a-z]+$"
          }
        },
        "minProperties": 1
      }
    },
    "runtime_claude_code": {
      "type": "object",
      "description": "Claude Code: tier values are Claude Code aliases (opus, sonnet, ...) or full model ids, emitted into agent front matter `model:`.",
      "additionalProperties": false,
      "properties": {
        "inherit": {
          "$ref": "#/definitions/tier_model"
        },
        "sonnet": {
          "$ref": "#/definitions/tier_model"
        },
        "opus": {
          "$ref": "#/definitions/tier_model"
        },
        "fable": {
          "$ref": "#/definitions/tier_model"
        },
        "haiku": {
          "$ref": "#/definitions/tier_model"
        },
        "agents": {
          "$ref": "#/definitions/agents_model_only"
        }
      }
    },
    "runtime_codex": {
      "type": "object",
      "description": "Codex: `inherit` emits no model (Codex's configured default stays); `reasoning_effort` is Codex's model_reasoning_effort.",
      "additionalProperties": false,
      "properties": {
        "inherit": {
          "$ref": "#/definitions/tier_model"
        },
        "sonnet": {
          "$ref": "#/definitions/tier_model"
        },
        "opus": {
          "$ref": "#/definitions/tier_model"
        },
        "fable": {
          "$ref": "#/definitions/tier_model"
        },
        "haiku": {
          "$ref": "#/definitions/tier_model"
        },
        "agents": {
          "$ref": "#/definitions/agents_with_effort"
        }
      }
    },
    "runtime_cursor": {
      "type": "object",
      "description": "Cursor: tier values are Cursor model ids replacing the adapter's locked catalog default.",
      "additionalProperties": false,
      "properties": {
        "inherit": {
          "$ref": "#/definitions/tier_model"
        },
        "sonnet": {
          "$ref": "#/definitions/tier_model"
        },
        "opus": {
          "$ref": "#/definitions/tier_model"
        },
        "fable": {
          "$ref": "#/definitions/tier_model"
        },
        "haiku": {
          "$ref": "#/definitions/tier_model"
        },
        "agents": {
          "$ref": "#/definitions/agents_model_only"
        }
      }
    },
    "runtime_omp": {
      "type": "object",
      "description": "OMP: tier values are a provider/model id or an OMP role alias such as @task, replacing the adapter's role default (sonnet @task, opus @plan, haiku @smol, fable @advisor); `inherit` emits no model; `reasoning_effort` is OMP's thinking-level.",
      "additionalProperties": false,
      "properties": {
        "inherit": {
          "$ref": "#/definitions/tier_model"
        },
        "sonnet": {
          "$ref": "#/definitions/tier_model"
        },
        "opus": {
          "$ref": "#/definitions/tier_model"
        },
        "fable": {
          "$ref": "#/definitions/tier_model"
        },
        "haiku": {
          "$ref": "#/definitions/tier_model"
        },
        "agents": {
          "$ref": "#/definitions/agents_with_effort"
        },
        "roles": {
          "type": "object",
          "description": "Model bindings of OMP roles. An agent whose model resolves to @<role> is emitted with the role's bound model and effort; a role not bound here stays an alias that OMP resolves itself.",
          "propertyNames": {
            "enum": [
              "advisor",
              "commit",
              "default",
              "designer",
              "plan",
              "slow",
              "smol",
              "task",
              "tiny",
              "vision"
            ]
          },
          "additionalProperties": {
            "type": "object",
            "additionalProperties": false,
            "properties": {
              "model": {
                "type": "string",
                "description": "A provider/model id, never another role alias.",
                "pattern": "^[^@\\s]\\S*$"
              },
              "reasoning_effort": {
                "type": "string",
                "description": "OMP's thinking-level for agents on this role unless the agent sets its own.",
                "pattern": "^[a-z]+$"
              }
            },
            "minProperties": 1
          }
        }
      }
    },
    "runtime_pi": {
      "type": "object",
      "description": "Pi: tier values are provider/model ids emitted into .pi/agents front matter and passed by the product's zolvane-agent runner to the child pi as --model; `inherit` emits no model.",
      "additionalProperties": false,
      "properties": {
        "inherit": {
          "$ref": "#/definitions/tier_model"
        },
        "sonnet": {
          "$ref": "#/definitions/tier_model"
        },
        "opus": {
          "$ref": "#/definitions/tier_model"
        },
        "fable": {
          "$ref": "#/definitions/tier_model"
        },
        "haiku": {
          "$ref": "#/definitions/tier_model"
        },
        "agents": {
          "$ref": "#/definitions/agents_model_only"
        }
      }
    }
  }
}
)zvschema";

}  // namespace zv::configschema
