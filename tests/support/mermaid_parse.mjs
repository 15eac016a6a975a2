// Parses Mermaid texts with the mermaid package itself (under jsdom, which
// stands in for the browser it expects). Each argument is a file holding one
// diagram; prints one line per file: "ok <diagram type>" or "fail <message>".
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><html><body></body></html>');
globalThis.window = dom.window;
globalThis.document = dom.window.document;
const { default: mermaid } = await import('mermaid');
mermaid.initialize({ startOnLoad: false });

for (const file of process.argv.slice(2)) {
  try {
    const parsed = await mermaid.parse(readFileSync(file, 'utf8'));
    console.log(`ok ${parsed.diagramType}`);
  } catch (e) {
    console.log(`fail ${String(e && e.message ? e.message : e).split('\n').join(' ')}`);
  }
}
