// The baseline of the benchmarks: the same requests made by a small client
// written with the official MCP SDK. Arguments: the peers directory and the
// number of requests, then the mode: "call" (callTool alone),
// "list-and-call" (listTools before every callTool, the requests the
// plug-in's mcp_call makes) or "list" (listTools alone), then the server
// script to start with node and its arguments after the peers directory
// (default: the everything server over stdio).
// Prints the milliseconds the requests took.
import { pathToFileURL } from "node:url";

const [peers, countText, mode = "call", serverScript, ...serverArgs] = process.argv.slice(2);
const count = Number(countText);
const sdk = `${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm/client`;
const { Client } = await import(pathToFileURL(`${sdk}/index.js`).href);
const { StdioClientTransport } = await import(pathToFileURL(`${sdk}/stdio.js`).href);

const transport = new StdioClientTransport({
  command: "node",
  args: serverScript
    ? [serverScript, peers, ...serverArgs]
    : [`${peers}/node_modules/@modelcontextprotocol/server-everything/dist/index.js`, "stdio"],
  stderr: "ignore",
});
const client = new Client({ name: "bench-baseline", version: "1.0.0" });
await client.connect(transport);
const once = async (i) => {
  if (mode !== "call") await client.listTools();
  if (mode !== "list") await client.callTool({ name: "echo", arguments: { message: `call ${i}` } });
};
await once("warm-up");
const started = process.hrtime.bigint();
for (let i = 0; i < count; i++) await once(i);
const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
await client.close();
console.log(elapsed.toFixed(1));
