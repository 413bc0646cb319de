// The reference tokenizer library as oracle: node oracle.js TOKENIZER_JSON < ["text", ...]
// Prints [{"ids": [...], "mask": [...]}, ...] for the batch, truncated at 512 tokens.
const fs = require("fs");
const { Tokenizer } = require("tokenizers");

async function main() {
  const tok = Tokenizer.fromFile(process.argv[2]);
  tok.setTruncation(512);
  const texts = JSON.parse(fs.readFileSync(0, "utf8"));
  const encodings = await tok.encodeBatch(texts);
  const out = encodings.map((e) => ({ ids: Array.from(e.getIds()), mask: Array.from(e.getAttentionMask()) }));
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
