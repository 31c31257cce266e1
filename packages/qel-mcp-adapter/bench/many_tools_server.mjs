// A stdio MCP server, written with the official SDK, whose tools/list
// answers with as many tools as its second argument says (default 10000),
// each with a description and a small input schema, in one page. Arguments:
// the peers directory and the number of tools.
import { pathToFileURL } from "node:url";

const [peers, countText = "10000"] = process.argv.slice(2);
const sdk = `${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm`;
const { Server } = await import(pathToFileURL(`${sdk}/server/index.js`).href);
const { StdioServerTransport } = await import(pathToFileURL(`${sdk}/server/stdio.js`).href);
const { ListToolsRequestSchema } = await import(pathToFileURL(`${sdk}/types.js`).href);

const tools = Array.from({ length: Number(countText) }, (_, i) => ({
  name: `tool_${i}`,
  description: `Tool number ${i}: reads "a path" and writes a short report.`,
  inputSchema: {
    type: "object",
    properties: {
      path: { type: "string", description: "The file to read" },
      limit: { type: "integer", minimum: 1, maximum: 1000 },
      verbose: { type: "boolean" },
    },
    required: ["path"],
  },
}));

const server = new Server({ name: "many-tools", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
await server.connect(new StdioServerTransport());
