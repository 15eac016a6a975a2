#!/usr/bin/env node
// Writes AWS event-stream fixtures for the Bedrock decoder tests with an
// independent encoder (@smithy/eventstream-codec, the one the AWS SDKs use),
// so the decoder is checked against frames it did not make itself.
//
//   node make_bedrock_fixtures.js OUT_DIR            the committed fixtures
//   node make_bedrock_fixtures.js OUT_DIR SEED COUNT  random messages (live test)
//
// Every NAME.bin comes with NAME.json: {"messages":[{"headers":{string
// headers},"payload_b64":...,"event":decoded Messages event text or null}]},
// what a correct decoder must return for the file.
"use strict";

const fs = require("fs");
const path = require("path");
const zlib = require("zlib");
const { EventStreamCodec, Int64 } = require("@smithy/eventstream-codec");
const { fromUtf8, toUtf8 } = require("@smithy/util-utf8");

const codec = new EventStreamCodec(toUtf8, fromUtf8);

function chunkHeaders() {
  return {
    ":event-type": { type: "string", value: "chunk" },
    ":content-type": { type: "string", value: "application/json" },
    ":message-type": { type: "string", value: "event" },
  };
}

// One Bedrock "chunk" message carrying a Messages event, with the padding
// member "p" that the service adds beside "bytes".
function chunk(event) {
  const text = JSON.stringify(event);
  const payload = JSON.stringify({
    bytes: Buffer.from(text, "utf8").toString("base64"),
    p: "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ",
  });
  return {
    frame: codec.encode({ headers: chunkHeaders(), body: fromUtf8(payload) }),
    expect: { headers: stringHeaders(chunkHeaders()), payload, event: text },
  };
}

function exceptionFrame(type, message) {
  const headers = {
    ":exception-type": { type: "string", value: type },
    ":content-type": { type: "string", value: "application/json" },
    ":message-type": { type: "string", value: "exception" },
  };
  const payload = JSON.stringify({ message });
  return {
    frame: codec.encode({ headers, body: fromUtf8(payload) }),
    expect: { headers: stringHeaders(headers), payload, event: null },
  };
}

function stringHeaders(headers) {
  const out = {};
  for (const [name, h] of Object.entries(headers)) if (h.type === "string") out[name] = h.value;
  return out;
}

function write(dir, name, items) {
  const bin = Buffer.concat(items.map((i) => Buffer.from(i.frame)));
  fs.writeFileSync(path.join(dir, name + ".bin"), bin);
  const messages = items.map((i) => ({
    headers: i.expect.headers,
    payload_b64: Buffer.from(i.expect.payload, "utf8").toString("base64"),
    event: i.expect.event,
  }));
  fs.writeFileSync(path.join(dir, name + ".json"), JSON.stringify({ messages }, null, 1) + "\n");
}

function messageStart(id) {
  return {
    type: "message_start",
    message: {
      id, type: "message", role: "assistant", model: "claude-fixture-model",
      content: [], stop_reason: null, stop_sequence: null,
      usage: { input_tokens: 25, output_tokens: 1 },
    },
  };
}

function messageEnd(stopReason, outputTokens) {
  return [
    { type: "message_delta", delta: { stop_reason: stopReason, stop_sequence: null },
      usage: { output_tokens: outputTokens } },
    { type: "message_stop", "amazon-bedrock-invocationMetrics": {
        inputTokenCount: 25, outputTokenCount: outputTokens, invocationLatency: 812,
        firstByteLatency: 301 } },
  ];
}

function fixedFixtures(dir) {
  write(dir, "bedrock_text", [
    messageStart("msg_bdrk_text"),
    { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } },
    { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Hello, " } },
    { type: "content_block_delta", index: 0,
      delta: { type: "text_delta", text: "w\u00f6rld \u4e16\u754c \ud83d\ude00" } },
    { type: "content_block_stop", index: 0 },
    ...messageEnd("end_turn", 9),
  ].map(chunk));

  write(dir, "bedrock_tool_use", [
    messageStart("msg_bdrk_tool"),
    { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } },
    { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Reading it." } },
    { type: "content_block_stop", index: 0 },
    { type: "content_block_start", index: 1,
      content_block: { type: "tool_use", id: "toolu_bdrk_01", name: "read_file", input: {} } },
    { type: "content_block_delta", index: 1,
      delta: { type: "input_json_delta", partial_json: "{\"path\": \"src/ma" } },
    { type: "content_block_delta", index: 1,
      delta: { type: "input_json_delta", partial_json: "in.cpp\"}" } },
    { type: "content_block_stop", index: 1 },
    ...messageEnd("tool_use", 31),
  ].map(chunk));

  write(dir, "bedrock_exception", [
    chunk(messageStart("msg_bdrk_throttled")),
    exceptionFrame("throttlingException", "Too many requests, please wait before trying again."),
  ]);

  write(dir, "bedrock_header_types", [headerTypesFrame()]);

  // The smallest valid message: no headers, no payload (16 bytes).
  write(dir, "bedrock_empty", [{
    frame: codec.encode({ headers: {}, body: new Uint8Array(0) }),
    expect: { headers: {}, payload: "", event: null },
  }]);
}

// One message with a header of every type (0 to 9) and a string header whose
// name occurs twice. The codec keys headers by name, so the repeated name is
// made by joining two header blocks it formatted; the frame around them is
// laid out here with Node's own CRC-32.
function headerTypesFrame() {
  const first = codec.formatHeaders({
    t_true: { type: "boolean", value: true },
    t_false: { type: "boolean", value: false },
    t_byte: { type: "byte", value: -7 },
    t_short: { type: "short", value: 1234 },
    t_int: { type: "integer", value: -123456 },
    t_long: { type: "long", value: Int64.fromNumber(1234567890123) },
    t_binary: { type: "binary", value: Uint8Array.from([0, 1, 2, 254, 255]) },
    ":message-type": { type: "string", value: "event" },
    repeated: { type: "string", value: "first" },
    t_timestamp: { type: "timestamp", value: new Date(1735689600000) },
    t_uuid: { type: "uuid", value: "12345678-9abc-def0-1234-56789abcdef0" },
  });
  const second = codec.formatHeaders({ repeated: { type: "string", value: "second" } });
  const headers = Buffer.concat([Buffer.from(first), Buffer.from(second)]);
  const payload = JSON.stringify({ bytes: Buffer.from('{"type":"ping"}').toString("base64") });
  return {
    frame: frame(headers, Buffer.from(payload, "utf8")),
    expect: {
      headers: { ":message-type": "event", repeated: "second" },
      payload,
      event: '{"type":"ping"}',
    },
  };
}

function frame(headers, body) {
  const total = 16 + headers.length + body.length;
  const out = Buffer.alloc(total);
  out.writeUInt32BE(total, 0);
  out.writeUInt32BE(headers.length, 4);
  out.writeUInt32BE(zlib.crc32(out.subarray(0, 8)), 8);
  headers.copy(out, 12);
  body.copy(out, 12 + headers.length);
  out.writeUInt32BE(zlib.crc32(out.subarray(0, total - 4)), total - 4);
  return out;
}

// A small deterministic generator (mulberry32), so a failing seed can be rerun.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomFixtures(dir, seed, count) {
  const rand = rng(seed);
  const int = (n) => Math.floor(rand() * n);
  const word = (n) => Array.from({ length: n }, () => "abcxyz:-_.0123\u00e9"[int(15)]).join("");
  const items = [];
  for (let m = 0; m < count; ++m) {
    const headers = {};
    const nheaders = int(8);
    for (let h = 0; h < nheaders; ++h) {
      const name = "h" + h + word(int(6));
      switch (int(10)) {
        case 0: headers[name] = { type: "boolean", value: rand() < 0.5 }; break;
        case 1: headers[name] = { type: "byte", value: int(256) - 128 }; break;
        case 2: headers[name] = { type: "short", value: int(65536) - 32768 }; break;
        case 3: headers[name] = { type: "integer", value: int(2 ** 31) }; break;
        case 4: headers[name] = { type: "long", value: Int64.fromNumber(int(2 ** 40)) }; break;
        case 5: headers[name] = { type: "binary", value: Uint8Array.from({ length: int(40) }, () => int(256)) }; break;
        case 6: headers[name] = { type: "timestamp", value: new Date(int(2 ** 41)) }; break;
        case 7: headers[name] = { type: "uuid", value: "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0" }; break;
        default: headers[name] = { type: "string", value: word(int(30)) }; break;
      }
    }
    let payload, event = null;
    if (rand() < 0.7) {
      event = JSON.stringify({ type: "content_block_delta", index: int(4),
                               delta: { type: "text_delta", text: word(int(2000)) } });
      payload = JSON.stringify({ bytes: Buffer.from(event, "utf8").toString("base64") });
    } else {
      payload = JSON.stringify({ message: word(int(100)) });
    }
    items.push({
      frame: codec.encode({ headers, body: fromUtf8(payload) }),
      expect: { headers: stringHeaders(headers), payload, event },
    });
  }
  write(dir, "bedrock_random", items);
}

function main() {
  const [dir, seed, count] = process.argv.slice(2);
  if (!dir) {
    console.error("usage: make_bedrock_fixtures.js OUT_DIR [SEED COUNT]");
    process.exit(2);
  }
  fs.mkdirSync(dir, { recursive: true });
  if (seed === undefined) fixedFixtures(dir);
  else randomFixtures(dir, Number(seed), Number(count || 50));
}

main();
