#!/usr/bin/env node
// A strict OTLP/HTTP JSON collector on loopback for the exporter tests.
//
//   node otlp_receiver.js --log FILE [--port N] [--statuses 500,200] [--hold FILE]
//
// POST /v1/traces is decoded as ExportTraceServiceRequest and POST /v1/logs as
// ExportLogsServiceRequest, with the message types generated from the
// opentelemetry-proto definitions (the protobufjs module that ships in
// @opentelemetry/otlp-transformer). Decoding is strict where protobufjs'
// fromObject is lenient: an unknown member, a scalar of the wrong JSON type, a
// 64-bit integer given as a number beyond 2^53 (already rounded by the JSON
// text), an enum value outside the enum, invalid UTF-8, or ids that are not
// the hex the OTLP JSON encoding prescribes are all rejected with 400.
//
// Every request appends one JSON line to the log before the answer is sent:
// {"path", "status", "authorization" (null when absent), "content_type",
//  "ok", "error" (on rejection), "decoded" (on success: the message as
//  protobufjs reads it back, 64-bit integers as strings, ids as hex), "raw"}.
// A decoded request is answered with the next of --statuses (the last one
// repeats; 200 by default). With --hold, each answer waits until the hold file
// exists (at most 20 s), so a test can act while a post is in flight.
// Prints "listening PORT" once the socket listens.
"use strict";

const fs = require("fs");
const http = require("http");
const root = require("@opentelemetry/otlp-transformer/build/src/generated/root");

const proto = root.opentelemetry.proto;

function parseArgs(argv) {
    const opts = { port: 0, statuses: [200], hold: null, log: null };
    for (let i = 0; i < argv.length; i += 2) {
        const [k, v] = [argv[i], argv[i + 1]];
        if (k === "--port") opts.port = Number(v);
        else if (k === "--statuses") opts.statuses = v.split(",").map(Number);
        else if (k === "--hold") opts.hold = v;
        else if (k === "--log") opts.log = v;
        else throw new Error("unknown argument " + k);
    }
    if (!opts.log) throw new Error("--log is required");
    return opts;
}

// --- strict decoding -----------------------------------------------------

const HEX_ID_FIELDS = {
    "opentelemetry.proto.trace.v1.Span": { traceId: 32, spanId: 16, parentSpanId: 16 },
    "opentelemetry.proto.trace.v1.Span.Link": { traceId: 32, spanId: 16 },
    "opentelemetry.proto.logs.v1.LogRecord": { traceId: 32, spanId: 16 },
};
const REQUIRED_IDS = { "opentelemetry.proto.trace.v1.Span": ["traceId", "spanId"] };
const DOUBLE_WORDS = new Set(["NaN", "Infinity", "-Infinity"]);

// The members a message type has: the own data properties of its prototype
// (a oneof's virtual accessor is not a member of the JSON form).
function fieldNames(type) {
    const names = new Set();
    for (const name of Object.getOwnPropertyNames(type.prototype)) {
        const d = Object.getOwnPropertyDescriptor(type.prototype, name);
        if (name === "constructor" || d.get || typeof d.value === "function") continue;
        names.add(name);
    }
    return names;
}

// Checks one level of a JSON object against `type`; nested messages are
// checked when fromObject reaches them through their own (wrapped) fromObject.
function checkLevel(typeName, type, object) {
    if (object === null || typeof object !== "object" || Array.isArray(object)) {
        throw new TypeError(`${typeName}: object expected`);
    }
    const fields = fieldNames(type);
    const hexIds = HEX_ID_FIELDS[typeName] || {};
    for (const required of REQUIRED_IDS[typeName] || []) {
        if (!(required in object)) throw new TypeError(`${typeName}.${required}: missing`);
    }
    const out = {};
    for (const [key, value] of Object.entries(object)) {
        if (!fields.has(key)) throw new TypeError(`${typeName}: unknown member "${key}"`);
        if (key in hexIds) {
            const want = hexIds[key];
            if (typeof value !== "string") throw new TypeError(`${typeName}.${key}: hex string expected`);
            if (value === "" && key !== "traceId" && key !== "spanId") { out[key] = Buffer.alloc(0); continue; }
            if (value.length !== want || !/^[0-9a-f]+$/i.test(value) || /^0+$/.test(value)) {
                throw new TypeError(`${typeName}.${key}: ${want} hex digits (not all zero) expected`);
            }
            out[key] = Buffer.from(value, "hex");
            continue;
        }
        const verdict = type.verify({ [key]: value });
        if (verdict && !verdict.includes(".")) {
            // Directly about this member. proto3 JSON also allows 64-bit
            // integers as decimal strings and doubles as the three words.
            const asInt64 = /integer\|Long expected$/.test(verdict) && typeof value === "string" && /^-?\d+$/.test(value);
            const asDouble = /number expected$/.test(verdict) && DOUBLE_WORDS.has(value);
            if (!asInt64 && !asDouble) throw new TypeError(`${typeName}.${verdict}`);
        }
        const integerField = /integer/.test(type.verify({ [key]: 0.5 }) || "");
        if (integerField && typeof value === "number" && !Number.isSafeInteger(value)) {
            throw new TypeError(`${typeName}.${key}: integer beyond 2^53 written as a number`);
        }
        out[key] = value;
    }
    return out;
}

function strictify(namespace, prefix, seen = new Set()) {
    if (seen.has(namespace)) return;
    seen.add(namespace);
    for (const [name, value] of Object.entries(namespace)) {
        if (value === null || (typeof value !== "object" && typeof value !== "function")) continue;
        const full = prefix ? `${prefix}.${name}` : name;
        if (typeof value === "function" && typeof value.fromObject === "function" && !value.__strict) {
            const original = value.fromObject;
            value.fromObject = function (object) {
                return original.call(this, checkLevel(full, value, object));
            };
            value.__strict = true;
        }
        strictify(value, full, seen);
    }
}
strictify(proto, "opentelemetry.proto");

const ROUTES = {
    "/v1/traces": proto.collector.trace.v1.ExportTraceServiceRequest,
    "/v1/logs": proto.collector.logs.v1.ExportLogsServiceRequest,
};

function hexIds(value) {
    if (Array.isArray(value)) return value.map(hexIds);
    if (value === null || typeof value !== "object") return value;
    const out = {};
    for (const [k, v] of Object.entries(value)) {
        out[k] = /^(traceId|spanId|parentSpanId)$/.test(k) && typeof v === "string"
            ? Buffer.from(v, "base64").toString("hex")
            : hexIds(v);
    }
    return out;
}

function decode(type, bytes) {
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    const message = type.fromObject(JSON.parse(text));
    const problem = type.verify(message);
    if (problem) throw new TypeError(problem);
    return hexIds(type.toObject(message, { longs: String, enums: Number, bytes: String, json: true }));
}

// --- server --------------------------------------------------------------

const opts = parseArgs(process.argv.slice(2));
let answered = 0;

function waitForHold(done) {
    if (!opts.hold) return done();
    const deadline = Date.now() + 20000;
    const tick = () => (fs.existsSync(opts.hold) || Date.now() > deadline ? done() : setTimeout(tick, 10));
    tick();
}

const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
        const bytes = Buffer.concat(chunks);
        const record = {
            path: req.url,
            authorization: req.headers.authorization ?? null,
            content_type: req.headers["content-type"] ?? null,
            raw: bytes.toString("utf8"),
        };
        const type = ROUTES[req.url];
        if (req.method !== "POST" || !type) {
            record.ok = false;
            record.status = 404;
            record.error = `no route ${req.method} ${req.url}`;
        } else if (record.content_type !== "application/json") {
            record.ok = false;
            record.status = 415;
            record.error = "content type must be application/json";
        } else {
            try {
                record.decoded = decode(type, bytes);
                record.ok = true;
                record.status = opts.statuses[Math.min(answered, opts.statuses.length - 1)];
                answered += 1;
            } catch (e) {
                record.ok = false;
                record.status = 400;
                record.error = String(e && e.message ? e.message : e);
            }
        }
        fs.appendFileSync(opts.log, JSON.stringify(record) + "\n");
        waitForHold(() => {
            const headers = { "Content-Type": "application/json" };
            if (record.status >= 300 && record.status < 400) headers.Location = "/elsewhere";
            res.writeHead(record.status, headers);
            res.end(record.status === 204 ? undefined : record.ok ? "{}" : JSON.stringify({ message: record.error }));
        });
    });
});

server.listen(opts.port, "127.0.0.1", () => {
    process.stdout.write(`listening ${server.address().port}\n`);
});
process.on("SIGTERM", () => server.close(() => process.exit(0)));
