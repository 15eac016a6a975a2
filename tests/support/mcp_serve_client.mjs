// Drives `vesko --mcp-serve` with the MCP TypeScript SDK's own client over
// stdio, the way an MCP host would, and prints one JSON report of what it saw
// on standard output. The test that runs it checks the report.
//
//   node mcp_serve_client.mjs <vesko binary> <project dir> [extra vesko args...]
//
// The SDK validates every answer against its schemas (initialize, tools/list,
// tools/call, ping); a malformed answer makes the script fail with exit 1.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, project, ...extra] = process.argv.slice(2);
if (!binary || !project) {
  console.error("usage: node mcp_serve_client.mjs <vesko> <project dir> [args...]");
  process.exit(2);
}

const transport = new StdioClientTransport({
  command: binary,
  args: ["--mcp-serve", ...extra],
  cwd: project,
  env: process.env,
  stderr: "pipe",
});
let serverStderr = "";
transport.stderr?.on("data", (d) => (serverStderr += d.toString()));

const client = new Client({ name: "vesko-test-host", version: "1.0.0" });
const timeout = { timeout: 20000 };

// A call whose JSON-RPC error is part of the report instead of a failure.
async function refusal(promise) {
  try {
    const result = await promise;
    return { refused: false, result };
  } catch (e) {
    return { refused: true, code: e.code ?? null, message: String(e.message ?? e) };
  }
}

const report = {};
try {
  await client.connect(transport, timeout);
  report.serverVersion = client.getServerVersion();
  report.serverCapabilities = client.getServerCapabilities();
  const listed = await client.listTools(undefined, timeout);
  report.tools = listed.tools.map((t) => t.name);
  report.readFileSchema = listed.tools.find((t) => t.name === "read_file")?.inputSchema ?? null;
  report.readFile = await client.callTool({ name: "read_file", arguments: { path: "notes.txt" } }, undefined, timeout);
  report.missingFile = await client.callTool(
    { name: "read_file", arguments: { path: "no-such-file.txt" } }, undefined, timeout);
  report.grep = await client.callTool({ name: "grep", arguments: { pattern: "needle" } }, undefined, timeout);
  report.hiddenBash = await refusal(
    client.callTool({ name: "bash", arguments: { command: "touch pwned.txt" } }, undefined, timeout));
  report.hiddenWrite = await refusal(
    client.callTool({ name: "write_file", arguments: { path: "pwned.txt", content: "x" } }, undefined, timeout));
  report.unknown = await refusal(client.callTool({ name: "no_such_tool", arguments: {} }, undefined, timeout));
  report.ping = await client.ping(timeout);
  report.unknownMethod = await refusal(client.request({ method: "resources/list", params: {} },
    (await import("@modelcontextprotocol/sdk/types.js")).ListResourcesResultSchema, timeout));
} catch (e) {
  console.error(`mcp_serve_client: ${e?.stack ?? e}\n--- server stderr ---\n${serverStderr}`);
  await client.close().catch(() => {});
  process.exit(1);
}
await client.close();
report.serverStderr = serverStderr;
process.stdout.write(JSON.stringify(report) + "\n");
