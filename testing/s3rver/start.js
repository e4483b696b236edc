// Starts s3rver on 127.0.0.1 at a free port with one bucket, prints the port on a line of its
// own, and stops when its standard input closes (so it never outlives the test that runs it).
// Usage: node start.js <data directory> <bucket>
'use strict';
const S3rver = require('s3rver');
const [dir, bucket] = process.argv.slice(2);
const server = new S3rver({
  address: '127.0.0.1', port: 0, silent: true, directory: dir,
  configureBuckets: [{ name: bucket }],
});
server.run().then(({ port }) => process.stdout.write(port + '\n'), (err) => {
  process.stderr.write(String(err) + '\n');
  process.exit(1);
});
process.stdin.on('end', () => server.close().then(() => process.exit(0)));
process.stdin.resume();
