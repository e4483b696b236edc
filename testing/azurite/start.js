// Starts Azurite's blob service on 127.0.0.1 at a free port with its data under a directory,
// prints the port on a line of its own, and stops when its standard input closes (so it never
// outlives the test that runs it). Usage: node start.js <data directory>
'use strict';
const path = require('path');
const BlobServer = require('azurite/dist/src/blob/BlobServer').default;
const BlobConfiguration = require('azurite/dist/src/blob/BlobConfiguration').default;
const [dir] = process.argv.slice(2);
const config = new BlobConfiguration(
  '127.0.0.1', 0, undefined,
  path.join(dir, '__azurite_db_blob__.json'), path.join(dir, '__azurite_db_blob_extent__.json'),
  [{ locationId: 'Default', locationPath: path.join(dir, 'blobstorage'), maxConcurrency: 10 }],
  false, undefined, false, undefined, false, true);
const server = new BlobServer(config);
server.start().then(() => {
  const address = server.getHttpServerAddress();
  process.stdout.write(address.slice(address.lastIndexOf(':') + 1) + '\n');
}, (err) => {
  process.stderr.write(String(err) + '\n');
  process.exit(1);
});
process.stdin.on('end', () => server.close().then(() => process.exit(0)));
process.stdin.resume();
