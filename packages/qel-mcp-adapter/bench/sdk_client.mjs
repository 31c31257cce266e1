// The baseline of the benchmark: the same echo calls made by a small client
// written with the official MCP SDK. Arguments: the peers directory and the
// number of calls, then the mode: "call" (callTool alone) or
// "list-and-call" (listTools before every callTool, the requests the
// plug-in's mcp_call makes). Prints the milliseconds the calls took.
import { pathToFileURL } from "node:url";

const [peers, countText, mode = "call"] = process.argv.slice(2);
const listFirst = mode === "list-and-call";
const count = Number(countText);
const sdk = `${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm/client`;
const { Client } = await import(pathToFileURL(`${sdk}/index.js`).href);
const { StdioClientTransport } = await import(pathToFileURL(`${sdk}/stdio.js`).href);

const transport = new StdioClientTransport({
  command: "node",
  args: [`${peers}/node_modules/@modelcontextprotocol/server-everything/dist/index.js`, "stdio"],
  stderr: "ignore",
});
const client = new Client({ name: "bench-baseline", version: "1.0.0" });
await client.connect(transport);
await client.callTool({ name: "echo", arguments: { message: "warm-up" } });
const started = process.hrtime.bigint();
for (let i = 0; i < count; i++) {
  if (listFirst) await client.listTools();
  await client.callTool({ name: "echo", arguments: { message: `call ${i}` } });
}
const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
await client.close();
console.log(elapsed.toFixed(1));
