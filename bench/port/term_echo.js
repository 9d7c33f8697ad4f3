'use strict';
// A port program that decodes every request and encodes it back: the port helper's cost.
const { erlangPort } = require('../..');

(async () => {
  const port = erlangPort();
  for await (const request of port) port.write(request);
})();
