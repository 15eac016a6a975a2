// An MCP server over stdio, built on the MCP TypeScript SDK's own Server,
// that offers `count` tools named t0, t1, ... (each with its own description
// and input schema) and answers a call of tool tN with "called tN".
//
//   node many_tools_server.mjs <count>
//
// The tests and benchmarks use it for the size of a tool list a client must
// handle; the tools do nothing else.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const count = Number.parseInt(process.argv[2] ?? "", 10);
if (!Number.isInteger(count) || count < 0) {
  console.error("usage: node many_tools_server.mjs <count>");
  process.exit(2);
}

const tools = [];
for (let i = 0; i < count; ++i) {
  tools.push({
    name: `t${i}`,
    description: `tool number ${i}`,
    inputSchema: { type: "object", properties: { [`arg${i}`]: { type: "string" } } },
  });
}

const server = new Server({ name: "many-tools", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
  content: [{ type: "text", text: `called ${request.params.name}` }],
}));
await server.connect(new StdioServerTransport());
