// Answers each (directory, specifier) pair of the JSON file named by argv[3] with the TypeScript
// compiler's own module resolution ("bundler"), reading the nearest tsconfig.json as tsc would.
// argv[2] is the node_modules folder that holds the typescript package. Prints a JSON array of
// resolved real paths, null where nothing resolved.
const path = require("path");
const fs = require("fs");
const ts = require(path.join(process.argv[2], "typescript"));
const pairs = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const base = {module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.Bundler, allowJs: true,
              resolveJsonModule: false};
const answers = pairs.map(([dir, specifier]) => {
  let options = {...base};
  const config = ts.findConfigFile(dir, ts.sys.fileExists);
  if (config) {
    const read = ts.readConfigFile(config, ts.sys.readFile);
    const parsed = ts.parseJsonConfigFileContent(read.config || {}, ts.sys, path.dirname(config));
    options = {...parsed.options, ...base};
  }
  const r = ts.resolveModuleName(specifier, path.join(dir, "__importer.ts"), options, ts.sys);
  const m = r.resolvedModule;
  return m ? fs.realpathSync(m.resolvedFileName) : null;
});
process.stdout.write(JSON.stringify(answers));
