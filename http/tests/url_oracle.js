// Reads a JSON array of URL texts on standard input and writes, for each,
// the serialised URL or null when it does not parse.
const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const inputs = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  const out = inputs.map((text) => {
    try {
      return new URL(text).href;
    } catch (e) {
      return null;
    }
  });
  process.stdout.write(JSON.stringify(out));
});
