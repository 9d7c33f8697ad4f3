'use strict';
// Ratios between codecs pair the samples of each round.
const test = require('node:test');
const assert = require('node:assert/strict');
const { speedRatio, median } = require('../lib/harness');

test('rounds at half speed move the ratio of the medians, not the ratio of the rounds', () => {
  // Rounds 2 and 4 ran at half speed; in round 3 the faster codec was 20% off its best.
  const peer = { sampleNs: [200, 400, 210, 390, 205] };
  const ours = { sampleNs: [100, 190, 120, 200, 95] };
  peer.ns = median(peer.sampleNs);
  ours.ns = median(ours.sampleNs);
  assert.equal(peer.ns / ours.ns, 1.75);
  assert.equal(speedRatio(peer, ours), 2);
  assert.equal(speedRatio({ ns: 300 }, ours), 300 / 120, 'without samples of the same rounds, the medians');
});
