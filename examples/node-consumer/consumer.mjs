// A durable, filtered consumer of the translator's NATS stream: prints the account (from the
// Tarnwell-Did header), the event's kind and, for commits, the record key, and acknowledges each
// event after printing it. Run again with the same durable name to resume where it stopped.
//
//   NATS_URL=nats://127.0.0.1:4222 node consumer.mjs [DURABLE] [SUBJECT_FILTER]
import { AckPolicy, connect } from "nats";

const [durable = "likes", filter = "tarnwell.commit.app.bsky.feed.like"] = process.argv.slice(2);
const stream = process.env.TARNWELL_STREAM ?? "TARNWELL";
const nc = await connect({ servers: (process.env.NATS_URL ?? "nats://127.0.0.1:4222").split(",") });
const jsm = await nc.jetstreamManager();
await jsm.consumers.add(stream, {
  durable_name: durable,
  ack_policy: AckPolicy.Explicit,
  filter_subject: filter,
});
const consumer = await nc.jetstream().consumers.get(stream, durable);
for await (const m of await consumer.consume()) {
  const event = JSON.parse(m.string());
  console.log(m.headers?.get("Tarnwell-Did"), event.kind, event.commit?.rkey ?? "");
  m.ack();
}
