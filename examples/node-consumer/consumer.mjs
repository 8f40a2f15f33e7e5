// A durable, filtered consumer of the translator's NATS stream: prints the account (from the
// Tarnwell-Did header), the event's kind and, for commits, the record key, and acknowledges each
// event after printing it. Run again with the same durable name to resume where it stopped;
// Ctrl-C stops taking events and drains, so every event printed is acknowledged.
//
//   NATS_URL=nats://127.0.0.1:4222 node consumer.mjs [DURABLE] [SUBJECT_FILTER]
import { AckPolicy, connect } from "nats";

const [durable = "likes", filter = "tarnwell.commit.app.bsky.feed.like"] = process.argv.slice(2);
const stream = process.env.TARNWELL_STREAM ?? "TARNWELL";
const nc = await connect({ servers: (process.env.NATS_URL ?? "nats://127.0.0.1:4222").split(",") });
const jsm = await nc.jetstreamManager();

// A durable keeps the filter it was made with. Adding it again with another filter would
// re-target it for every process that shares the name, so an existing one is only resumed.
const existing = await jsm.consumers.info(stream, durable).catch((err) => {
  if (err.api_error?.err_code === 10014) return null; // consumer not found: a new durable
  throw err;
});
if (existing === null) {
  await jsm.consumers.add(stream, {
    durable_name: durable,
    ack_policy: AckPolicy.Explicit,
    filter_subject: filter,
  });
} else if ((existing.config.filter_subject ?? "") !== filter) {
  const current = existing.config.filter_subject || "the whole stream";
  console.error(
    `durable ${durable} of stream ${stream} filters ${current}, not ${filter}; ` +
      `a durable keeps the filter it was made with: give this filter a durable of its own, ` +
      `or resume it with the filter ${current}`,
  );
  await nc.close();
  process.exit(1);
}

const consumer = await nc.jetstream().consumers.get(stream, durable);
const messages = await consumer.consume();
for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => messages.stop());
for await (const m of messages) {
  const event = JSON.parse(m.string());
  console.log(m.headers?.get("Tarnwell-Did"), event.kind, event.commit?.rkey ?? "");
  m.ack();
}
// The acknowledgements still in the client's buffer reach the server before it closes.
await nc.drain();
