// A seeded random source for the table generators, so committed tables only change when a
// generator does. Returns rand() in [0, 1), pick(list) and int(lo, hi) (inclusive).
'use strict';

function mulberry32(seed) {
  return () => {
    seed |= 0;
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function seededRandom(seed) {
  const rand = mulberry32(seed);
  return {
    rand,
    pick: (list) => list[Math.floor(rand() * list.length)],
    int: (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1)),
  };
}

module.exports = { seededRandom };
