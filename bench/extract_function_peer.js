// The TypeScript peer of extract_function_bench: the language service's "Extract Symbol" refactor
// moves the byte range [argv[4], argv[5]) of the file argv[3] into a function at module scope,
// argv[6] times. Each round puts the original text back as a new version of the file (not timed),
// then times the refactor's edits, their application and the write of the file. One round before
// the timed ones warms the service. Prints {"ms": [each round], "text": the last result}.
const path = require("path");
const fs = require("fs");
const ts = require(path.join(process.argv[2], "typescript"));
const serviceHost = require("./ts_service_host");
const file = process.argv[3];
const start = Number(process.argv[4]);
const end = Number(process.argv[5]);
const rounds = Number(process.argv[6]);
const original = fs.readFileSync(file, "utf8");

let text = original;
let version = 0;
const options = {module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2020, noEmit: true};
const fromDisk = (f) => fs.existsSync(f) ? fs.readFileSync(f, "utf8") : undefined;
const host = serviceHost(ts, path.dirname(file), options, () => [file], (f) => f === file ? text : fromDisk(f),
                         () => String(version));
const service = ts.createLanguageService(host, ts.createDocumentRegistry());
const range = {pos: start, end};
const format = ts.getDefaultFormatCodeSettings("\n");

// The outermost function scope the refactor offers: the module, where extract_function puts it.
const refactor = service.getApplicableRefactors(file, range, {}).find((r) => r.name === "Extract Symbol");
const actions = refactor.actions.filter((a) => a.name.startsWith("function_scope_"));
const action = actions[actions.length - 1].name;

function round() {
  text = original;
  version += 1;
  const t0 = process.hrtime.bigint();
  const edits = service.getEditsForRefactor(file, format, range, "Extract Symbol", action, {});
  const changes = edits.edits[0].textChanges.slice().sort((a, b) => b.span.start - a.span.start);
  let out = text;
  for (const c of changes) out = out.slice(0, c.span.start) + c.newText + out.slice(c.span.start + c.span.length);
  fs.writeFileSync(file, out);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  text = out;
  return ms;
}

round();
const ms = [];
for (let i = 0; i < rounds; i++) ms.push(round());
process.stdout.write(JSON.stringify({ms, text}));
