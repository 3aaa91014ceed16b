// Asks the real Pi program what it makes of a project and a profile,
// without a network or a real model:
//
//   node pi_resources.mjs <pi program> <project dir> <profile dir>
//   node pi_resources.mjs <pi program> <project dir> <profile dir> session
//
// Pi's command line reports only extension and settings problems; its skill
// diagnostics (name mismatches, collisions between two folders) appear in
// its interactive screen alone. That screen reads them from the package's
// exported DefaultResourceLoader, so the first form runs that loader and
// prints one JSON object: the skills Pi keeps (name and file), the skill
// diagnostics, the extensions it loaded with the tools they registered, and
// the extension errors.
//
// The second form starts one real Pi session in the project, through the
// package's createAgentSession, on the scripted stand-in model that Pi's
// own model library provides (registerFauxProvider), sends one prompt and
// prints what the model was given: the system prompt and the text of every
// message, which is where the skills Pi offers and the context its
// extensions add before a turn show up.
import { existsSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [program, cwd, agentDir, mode] = process.argv.slice(2);
// The program is the package's dist/cli.js, or a link to it.
const dist = path.dirname(realpathSync(program));
const load = (file) => import(pathToFileURL(file).href);
const pi = await load(path.join(dist, 'index.js'));

if (mode !== 'session') {
  const loader = new pi.DefaultResourceLoader({ cwd, agentDir });
  await loader.reload();
  const { skills, diagnostics } = loader.getSkills();
  const { extensions, errors } = loader.getExtensions();
  console.log(JSON.stringify({
    skills: skills.map((s) => ({ name: s.name, file: s.filePath })),
    diagnostics: diagnostics.map((d) => ({ type: d.type, message: d.message, path: d.path ?? '' })),
    extensions: extensions.map((e) => ({ path: e.path, tools: Array.from(e.tools.keys()) })),
    extensionErrors: errors.map((e) => ({ path: e.path, error: e.error })),
  }));
} else {
  // Pi's model library, hoisted beside the package or nested in it.
  const pkg = path.dirname(dist);
  const aiEntry = [
    path.join(pkg, '..', 'pi-ai', 'dist', 'index.js'),
    path.join(pkg, 'node_modules', '@mariozechner', 'pi-ai', 'dist', 'index.js'),
  ].find((p) => existsSync(p));
  const ai = await load(aiEntry);
  const seen = [];
  const faux = ai.registerFauxProvider({ provider: 'zv-standin', models: [{ id: 'scripted' }] });
  faux.setResponses([(context) => {
    seen.push(context);
    return ai.fauxAssistantMessage('done');
  }]);
  const authStorage = pi.AuthStorage.create(path.join(agentDir, 'auth.json'));
  authStorage.setRuntimeApiKey('zv-standin', 'not-a-key');
  const modelRegistry = pi.ModelRegistry.create(authStorage, path.join(agentDir, 'models.json'));
  const { session } = await pi.createAgentSession({
    cwd,
    agentDir,
    authStorage,
    modelRegistry,
    model: faux.getModel(),
    sessionManager: pi.SessionManager.inMemory(),
  });
  await session.prompt('hello');
  const context = seen[0] ?? { systemPrompt: '', messages: [] };
  const texts = (content) =>
    typeof content === 'string'
      ? [content]
      : (content ?? []).filter((c) => c.type === 'text').map((c) => c.text);
  console.log(JSON.stringify({
    systemPrompt: context.systemPrompt ?? '',
    messages: context.messages.flatMap((m) => texts(m.content)),
  }));
  session.dispose?.();
  process.exit(0);
}
