// The language-service host of the TypeScript peers: the files the service knows, and their text as
// `snapshot(file)` gives it (undefined for a file not there), at the version `version()` names.
// Everything else (lib files, directories) comes from the disk.

module.exports = function serviceHost(ts, root, options, fileNames, snapshot, version) {
  return {
    getScriptFileNames: fileNames,
    getScriptVersion: version,
    getScriptSnapshot: (f) => {
      const text = snapshot(f);
      return text === undefined ? undefined : ts.ScriptSnapshot.fromString(text);
    },
    getCurrentDirectory: () => root,
    getCompilationSettings: () => options,
    getDefaultLibFileName: (o) => ts.getDefaultLibFilePath(o),
    fileExists: ts.sys.fileExists,
    readFile: ts.sys.readFile,
    readDirectory: ts.sys.readDirectory,
    directoryExists: ts.sys.directoryExists,
    getDirectories: ts.sys.getDirectories,
  };
};
