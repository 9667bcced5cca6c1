// The init script that gives a Chromium page the program's page object over the test
// transport: where the transport listens, the transport adapter, then the program's own
// global_api.js.
const fs = require('fs');
const path = require('path');

const shim = fs.readFileSync(path.join(__dirname, 'transport-shim.js'), 'utf8');
const globalApi = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'shell', 'gtk', 'global_api.js'), 'utf8');

function initScript(info) {
  return `window.__BRIVON_TRANSPORT = ${JSON.stringify(info)};\n${shim}\n${globalApi}`;
}

module.exports = { initScript };
