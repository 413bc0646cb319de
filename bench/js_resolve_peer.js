// The peer of js_resolve_bench: resolves every (directory, specifier) pair of the JSON file named by
// argv[3] with ts.resolveModuleName ("bundler", one shared resolution cache), once to warm the
// cache and once timed; prints the timed pass in milliseconds. argv[2] holds the typescript package.
const path = require("path");
const fs = require("fs");
const ts = require(path.join(process.argv[2], "typescript"));
const pairs = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const options = {module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.Bundler, allowJs: true};
const configs = new Map();
const optionsFor = (dir) => {
  const file = ts.findConfigFile(dir, ts.sys.fileExists);
  if (!file) return options;
  if (!configs.has(file)) {
    const read = ts.readConfigFile(file, ts.sys.readFile);
    configs.set(file, {...ts.parseJsonConfigFileContent(read.config || {}, ts.sys, path.dirname(file)).options,
                       ...options});
  }
  return configs.get(file);
};
const resolved = pairs.map(([dir]) => optionsFor(dir));
const cache = ts.createModuleResolutionCache(process.cwd(), (s) => s, options);
const pass = () => {
  for (let i = 0; i < pairs.length; i++) {
    ts.resolveModuleName(pairs[i][1], path.join(pairs[i][0], "__importer.ts"), resolved[i], ts.sys, cache);
  }
};
pass();
const t0 = process.hrtime.bigint();
pass();
process.stdout.write(String(Number(process.hrtime.bigint() - t0) / 1e6));
