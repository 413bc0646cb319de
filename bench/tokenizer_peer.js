// The peer of tokenizer_bench: the tokenizer package's countTokens on each text of the JSON array
// in argv[2], under the package found through NODE_PATH. Prints, per text, the best of `repeats`
// calls of countTokens (which builds its tokenizer on every call, as the package defines it), the
// best encode with one tokenizer built beforehand, and the count.
const fs = require("fs");
const { countTokens, getTokenizer } = require("@anthropic-ai/tokenizer");

const texts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const repeats = Number(process.argv[3] || 3);
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const tokenizer = getTokenizer();
const out = texts.map((text) => {
  const n = text.length > 100000 && /^a+$/.test(text) ? 1 : repeats;  // the one-letter run takes seconds
  let count = 0, countMs = Infinity, encodeMs = Infinity;
  for (let i = 0; i < n; i++) {
    let t0 = process.hrtime.bigint();
    count = countTokens(text);
    countMs = Math.min(countMs, ms(t0));
    t0 = process.hrtime.bigint();
    tokenizer.encode(text.normalize("NFKC"), "all");
    encodeMs = Math.min(encodeMs, ms(t0));
  }
  return { count, count_ms: countMs, encode_ms: encodeMs };
});
tokenizer.free();
process.stdout.write(JSON.stringify(out));
