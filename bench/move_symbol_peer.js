// The TypeScript peer of move_symbol_bench: the language service's "Move to file" refactor moves the
// declaration at byte range [argv[5], argv[6]) of the file argv[4] into argv[7], in the project
// whose files argv[3] lists (a JSON array), argv[8] times. Each round puts every file's original
// text back as a new version (not timed), then times the refactor's edits, their application and
// the writes of the changed files. One round before the timed ones warms the service. Prints
// {"ms": [each round], "files": the number of files the last round changed}.
const path = require("path");
const fs = require("fs");
const ts = require(path.join(process.argv[2], "typescript"));
const serviceHost = require("./ts_service_host");
const files = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const file = process.argv[4];
const range = {pos: Number(process.argv[5]), end: Number(process.argv[6])};
const targetFile = process.argv[7];
const rounds = Number(process.argv[8]);

const originals = new Map(files.map((f) => [f, fs.readFileSync(f, "utf8")]));
const texts = new Map(originals);
let version = 0;
const options = {module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2020, noEmit: true, strict: true};
const names = () => [...texts.keys()];
const host = serviceHost(ts, path.dirname(file), options, names, (f) => texts.get(f), () => String(version));
const service = ts.createLanguageService(host, ts.createDocumentRegistry());
const format = ts.getDefaultFormatCodeSettings("\n");

function round() {
  texts.clear();
  for (const [f, t] of originals) texts.set(f, t);
  if (fs.existsSync(targetFile)) fs.unlinkSync(targetFile);
  for (const [f, t] of originals) fs.writeFileSync(f, t);
  version += 1;
  const t0 = process.hrtime.bigint();
  const edits = service.getEditsForRefactor(file, format, range, "Move to file", "Move to file", {},
                                            {targetFile});
  for (const edit of edits.edits) {
    const changes = edit.textChanges.slice().sort((a, b) => b.span.start - a.span.start);
    let out = edit.isNewFile ? "" : texts.get(edit.fileName) ?? fs.readFileSync(edit.fileName, "utf8");
    for (const c of changes) out = out.slice(0, c.span.start) + c.newText + out.slice(c.span.start + c.span.length);
    fs.writeFileSync(edit.fileName, out);
    texts.set(edit.fileName, out);
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return {ms, files: edits.edits.length};
}

round();
const ms = [];
let last = null;
for (let i = 0; i < rounds; i++) {
  last = round();
  ms.push(last.ms);
}
process.stdout.write(JSON.stringify({ms, files: last ? last.files : 0}));
