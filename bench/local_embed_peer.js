// The peer of the local embedding benchmark: the same model run by onnxruntime-node's session on
// the same token batches, without tokenizing or pooling.
//   node local_embed_peer.js MODEL BATCHES_JSON THREADS REPEATS [WARMUPS]
// BATCHES_JSON: [{"rows": R, "width": W, "ids": [R*W], "mask": [R*W]}, ...]. Prints the mean
// seconds of one pass over all batches, after WARMUPS (default 1) warm-up passes.
const fs = require("fs");
const ort = require("onnxruntime-node");

async function main() {
  const [model, batchesFile, threads, repeats, warmups = "1"] = process.argv.slice(2);
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: Number(threads),
    graphOptimizationLevel: "layout",
  });
  const feeds = JSON.parse(fs.readFileSync(batchesFile, "utf8")).map((b) => {
    const dims = [b.rows, b.width];
    return {
      input_ids: new ort.Tensor("int64", BigInt64Array.from(b.ids, BigInt), dims),
      attention_mask: new ort.Tensor("int64", BigInt64Array.from(b.mask, BigInt), dims),
      token_type_ids: new ort.Tensor("int64", new BigInt64Array(b.rows * b.width), dims),
    };
  });
  const pass = async () => {
    for (const f of feeds) await session.run(f);
  };
  for (let i = 0; i < Number(warmups); i++) await pass();
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(repeats); i++) await pass();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9 / Number(repeats);
  process.stdout.write(JSON.stringify({ seconds }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
