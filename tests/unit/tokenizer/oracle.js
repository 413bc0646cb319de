// The tokenizer package as the counting oracle: node oracle.js < ["text", ...]
// Prints [count or null, ...]. countTokens applies NFKC and honours five special-token texts such as
// "<EOT>"; a text that NFKC changes or that holds one of them is answered with null. The package's
// countTokens builds a tokenizer for every call; here one serves every text, with the same encode.
const fs = require("fs");
const { getTokenizer } = require("@anthropic-ai/tokenizer");

const special = ["<EOT>", "<META>", "<META_START>", "<META_END>", "<SOS>"];
const texts = JSON.parse(fs.readFileSync(0, "utf8"));
const tokenizer = getTokenizer();
const counts = texts.map((t) =>
  t.normalize("NFKC") !== t || special.some((s) => t.includes(s)) ? null : tokenizer.encode(t, "all").length,
);
tokenizer.free();
process.stdout.write(JSON.stringify(counts));
