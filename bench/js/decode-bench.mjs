// The decoder's work in Node, for a comparison on the same machine and frames with
// `tarnwell-decode --bench`: every message of a .frames file (4-byte little-endian length, then
// the message) has its header and body decoded from DAG-CBOR; a #commit's CAR blocks are read
// and each op's record decoded to an object; every event is made JSON text.
//
//   node decode-bench.mjs FRAMES_FILE [--lib atcute|ipld] [--seconds N]
//
// Prints frames/s and events/s of this process's CPU time over at least N seconds (default 3),
// after a warm-up over the first 20,000 frames, in the shape tarnwell-decode prints. Frames that
// fail to decode (@atcute/cbor refuses integers past 2^53, which a few records hold) are counted
// with the rest, as tarnwell-decode counts its failures.
import { readFileSync } from 'node:fs';
import { cpuUsage } from 'node:process';

import * as atcuteCar from '@atcute/car';
import * as atcuteCbor from '@atcute/cbor';
import * as atcuteCid from '@atcute/cid';
import { CarBufferReader } from '@ipld/car/buffer-reader';
import * as cborg from 'cborg';
import * as ipldCbor from '@ipld/dag-cbor';

function usage(message) {
  console.error(`decode-bench: ${message}`);
  console.error('usage: node decode-bench.mjs FRAMES_FILE [--lib atcute|ipld] [--seconds N]');
  process.exit(2);
}

function parseArguments(argv) {
  const options = { file: null, lib: 'atcute', seconds: 3 };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--lib') options.lib = argv[++i];
    else if (argv[i] === '--seconds') options.seconds = Number(argv[++i]);
    else if (options.file === null) options.file = argv[i];
    else usage(`unexpected argument ${argv[i]}`);
  }
  if (options.file === null) usage('no frames file');
  if (!['atcute', 'ipld'].includes(options.lib)) usage(`unknown --lib ${options.lib}`);
  if (!(options.seconds > 0)) usage('--seconds must be positive');
  return options;
}

function readMessages(file) {
  const bytes = readFileSync(file);
  const messages = [];
  for (let at = 0; at + 4 <= bytes.length; ) {
    const length = bytes.readUInt32LE(at);
    messages.push(bytes.subarray(at + 4, at + 4 + length));
    at += 4 + length;
  }
  return messages;
}

// A CID's bytes as a Map key: cheaper than its base32 text, which only the ops' CIDs need.
const binaryKey = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('latin1');

// The two libraries differ only in how a message splits into header and body, how the CAR is
// read into blocks by CID, and what a CID is as text.
const libraries = {
  atcute: {
    headerAndBody(message) {
      const [header, rest] = atcuteCbor.decodeFirst(message);
      return [header, atcuteCbor.decode(rest)];
    },
    blocksOf(body) {
      const blocks = new Map();
      for (const entry of atcuteCar.fromUint8Array(atcuteCbor.fromBytes(body.blocks))) {
        blocks.set(binaryKey(entry.cid.bytes), entry.bytes);
      }
      return blocks;
    },
    blockOf: (blocks, link) => blocks.get(binaryKey(link.bytes)),
    cidText: (link) => link.$link,
    decodeRecord: (bytes) => atcuteCbor.decode(bytes),
  },
  ipld: {
    headerAndBody(message) {
      // @ipld/dag-cbor refuses trailing bytes; cborg, which it is built on, gives the remainder.
      const [header, rest] = cborg.decodeFirst(message, ipldCbor.decodeOptions);
      return [header, ipldCbor.decode(rest)];
    },
    blocksOf(body) {
      const blocks = new Map();
      for (const block of CarBufferReader.fromBytes(body.blocks).blocks()) {
        blocks.set(block.cid.toString(), block.bytes);
      }
      return blocks;
    },
    blockOf: (blocks, cid) => blocks.get(cid.toString()),
    cidText: (cid) => cid.toString(),
    decodeRecord: (bytes) => ipldCbor.decode(bytes),
  },
};

const OPERATIONS = new Set(['create', 'update', 'delete']);

// The JSON texts of one message's events, as tarnwell's events are shaped.
function decodeMessage(library, message, timeUs, out) {
  const [header, body] = library.headerAndBody(message);
  if (header.op !== 1) return;
  if (typeof body.time === 'string') Date.parse(body.time);
  if (header.t === '#commit') {
    if (body.tooBig === true) return;
    const blocks = library.blocksOf(body);
    for (const op of body.ops) {
      const slash = op.path.indexOf('/');
      if (!OPERATIONS.has(op.action) || slash <= 0) throw new Error(`bad op ${op.path}`);
      const commit = {
        rev: body.rev,
        operation: op.action,
        collection: op.path.slice(0, slash),
        rkey: op.path.slice(slash + 1),
      };
      if (op.action !== 'delete') {
        commit.cid = library.cidText(op.cid);
        const record = library.blockOf(blocks, op.cid);
        if (record === undefined) throw new Error(`missing record ${commit.cid}`);
        commit.record = library.decodeRecord(record);
      }
      out.push(JSON.stringify({ did: body.repo, time_us: timeUs, kind: 'commit', commit }));
    }
  } else if (header.t === '#identity') {
    const identity = { seq: body.seq, did: body.did, time: body.time };
    if (typeof body.handle === 'string') identity.handle = body.handle;
    out.push(JSON.stringify({ did: body.did, time_us: timeUs, kind: 'identity', identity }));
  } else if (header.t === '#account') {
    const account = { seq: body.seq, did: body.did, time: body.time, active: body.active === true };
    if (typeof body.status === 'string') account.status = body.status;
    out.push(JSON.stringify({ did: body.did, time_us: timeUs, kind: 'account', account }));
  }
}

function cpuSeconds() {
  const { user, system } = cpuUsage();
  return (user + system) / 1e6;
}

const options = parseArguments(process.argv.slice(2));
const library = libraries[options.lib];
const messages = readMessages(options.file);
let frames = 0;
let events = 0;
let bytes = 0;
let errors = 0;
let payloadBytes = 0;
const out = [];
// The JIT compiles the hot paths during the first thousands of frames; the C++ has no such start.
for (const message of messages.slice(0, 20000)) {
  out.length = 0;
  try {
    decodeMessage(library, message, 1, out);
  } catch {}
}
const start = cpuSeconds();
let seconds = 0;
do {
  for (const message of messages) {
    out.length = 0;
    try {
      decodeMessage(library, message, 1, out);
    } catch {
      ++errors;
    }
    for (const text of out) payloadBytes += text.length;
    events += out.length;
    bytes += message.length;
  }
  frames += messages.length;
  seconds = cpuSeconds() - start;
} while (seconds < options.seconds);

if (errors > 0) console.error(`decode-bench: ${errors} frames failed to decode`);
console.log(
  `${Math.round(frames / seconds)} frames/s, ${Math.round(events / seconds)} events/s, ` +
    `${Math.round(bytes / seconds / 1e6)} MB/s (${options.lib}, ${payloadBytes} JSON chars)`,
);
