#!/usr/bin/env node
// Decodes AMF3 values with amf3-ts (the codec that bytearray-node serialises through), written apart
// from ours and from the test stand-ins', for checks of their encoders.
//
//   node decode.js < lines    each input line the hex of one whole value
//
// Prints one JSON line per input line: the value described as ["null"], ["bool", b], ["num", text]
// (JavaScript numbers: integers and reals alike), ["str", hex of UTF-8], ["bin", hex], ["arr", [...]],
// ["obj", [[key hex, ...], ...]], or ["error", text] when the bytes do not decode whole.
'use strict';

const readline = require('readline');
const { Stream } = require('amf3-ts');

function describe(v) {
  if (v === null || v === undefined) return ['null'];
  if (typeof v === 'boolean') return ['bool', v];
  if (typeof v === 'number') return ['num', String(v)];
  if (typeof v === 'string') return ['str', Buffer.from(v, 'utf8').toString('hex')];
  if (v instanceof Stream) return ['bin', Buffer.from(v.data).toString('hex')];
  if (Array.isArray(v)) return ['arr', Array.from(v, describe)]; // holes too
  return ['obj', Object.keys(v).map((k) => [Buffer.from(k, 'utf8').toString('hex'), describe(v[k])])];
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const bytes = Buffer.from(line.trim(), 'hex');
  let out;
  try {
    const s = new Stream(bytes);
    const v = s.readObject();
    out = s.position === bytes.length ? describe(v) : ['error', `${bytes.length - s.position} bytes left`];
  } catch (e) {
    out = ['error', String(e && e.message)];
  }
  process.stdout.write(JSON.stringify(out) + '\n');
});
