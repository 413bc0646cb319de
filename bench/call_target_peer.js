// The peer of call_target_bench: TypeScript's language service answers getDefinitionAtPosition for
// each (file, offset) query of the JSON file argv[4] over the project rooted at argv[3]. One query
// warms the service (program creation and checking are not what is compared), then every query is
// timed. Prints {"ms": total, "answers": [[file, name] | null, ...]} (the first definition each).
const path = require("path");
const fs = require("fs");
const ts = require(path.join(process.argv[2], "typescript"));
const serviceHost = require("./ts_service_host");
const root = process.argv[3];
const queries = JSON.parse(fs.readFileSync(process.argv[4], "utf8"));
const files = [];
const walk = (dir) => {
  for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(p);
    else if (p.endsWith(".ts")) files.push(p);
  }
};
walk(root);
const options = {module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.Bundler,
                 target: ts.ScriptTarget.ES2020, noEmit: true};
const fromDisk = (f) => fs.existsSync(f) ? fs.readFileSync(f, "utf8") : undefined;
const host = serviceHost(ts, root, options, () => files, fromDisk, () => "1");
const service = ts.createLanguageService(host, ts.createDocumentRegistry());
const ask = ([file, offset]) => {
  const defs = service.getDefinitionAtPosition(file, offset);
  return defs && defs.length ? [fs.realpathSync(defs[0].fileName), defs[0].name] : null;
};
if (queries.length) ask(queries[0]);
const t0 = process.hrtime.bigint();
const answers = queries.map(ask);
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
process.stdout.write(JSON.stringify({ms, answers}));
