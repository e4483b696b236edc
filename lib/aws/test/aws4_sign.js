// Signs requests with the aws4 package: one JSON request per input line, one JSON line with
// its Authorization value per output line. Only the headers given are signed.
'use strict';
const aws4 = require('aws4');
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter(Boolean);
for (const line of lines) {
  const r = JSON.parse(line);
  const req = {
    host: r.host, path: r.path, method: r.method, service: r.service, region: r.region,
    headers: r.headers, body: r.body, doNotModifyHeaders: true,
  };
  const signer = new aws4.RequestSigner(req, { accessKeyId: r.akid, secretAccessKey: r.secret });
  signer.datetime = r.headers['X-Amz-Date'];  // kept fixed: doNotModifyHeaders skips reading it
  signer.sign();
  process.stdout.write(JSON.stringify({ authorization: req.headers.Authorization }) + '\n');
}
