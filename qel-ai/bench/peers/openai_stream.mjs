// Reads one streamed chat-completions answer with the official OpenAI
// client's own streaming parser (its server-sent event reader and chunk
// decoding), as an application of that client would, and prints the CPU
// time this process spent per chunk:
//   node openai_stream.mjs PEER_DIR URL ROUNDS
// prints "ns_per_chunk <median of the rounds> chunks <n>".
import { createRequire } from 'node:module';
import path from 'node:path';

const [peerDir, url, roundsText] = process.argv.slice(2);
const require = createRequire(path.join(peerDir, 'package.json'));
const { Stream } = require('openai/streaming');

async function once() {
  const before = process.cpuUsage();
  const response = await fetch(url, { method: 'POST', body: '{}' });
  const stream = Stream.fromSSEResponse(response, new AbortController());
  let chunks = 0;
  let text = 0;
  for await (const chunk of stream) {
    chunks += 1;
    const content = chunk.choices?.[0]?.delta?.content;
    if (typeof content === 'string') text += content.length;
  }
  const used = process.cpuUsage(before);
  return { ns: ((used.user + used.system) * 1000) / chunks, chunks, text };
}

const runs = [];
for (let i = 0; i < Number(roundsText || 3); i += 1) runs.push(await once());
runs.sort((a, b) => a.ns - b.ns);
const median = runs[Math.floor(runs.length / 2)];
console.log(`ns_per_chunk ${median.ns.toFixed(1)} chunks ${median.chunks}`);
