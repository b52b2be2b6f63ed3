#!/usr/bin/env node
// Writes AMF3 test vectors made by an AMF3 codec written apart from ours
// (bytearray-node, which serialises through amf3-ts) into
// InternalLibs/json/tests/fixtures/amf3.
//
//   cd tools/amf3 && npm ci && node generate.js
//
// vectors.json holds one entry per vector:
//   name        unique name
//   hex         the AMF3 bytes in hexadecimal, or
//   file        a binary file beside vectors.json holding them
//   expect      the value our decoder must give (description below), or
//   error       the exact text of the parse error our decoder must raise
//   encode_same true when our whole-value encoder must write the same bytes
//
// Value descriptions: ["null"], ["bool", b], ["int", "<decimal>"],
// ["real", "<16 hex digits of the IEEE 754 double>"], ["str", "<hex>"],
// ["bin", "<hex>"], ["binpat", n] (byte i is (i * 31 + 7) & 0xff),
// ["arr", [d...]], ["obj", [["<key hex>", d]...]].
'use strict';

const fs = require('fs');
const path = require('path');
const ByteArray = require('bytearray-node');
const { ObjectEncoding } = require('bytearray-node/enums/');
const { Stream } = require('amf3-ts');

const OUT = path.join(__dirname, '..', '..', 'InternalLibs', 'json', 'tests', 'fixtures', 'amf3');

// ---------------------------------------------------------------------------
// Classes with aliases: sealed traits and the stream extension classes.

// Body of "amf3.stream.string" / "amf3.stream.binary": pieces, each a plain
// U29 length and its bytes, ended by a zero byte.
function writePieces(out, pieces) {
  for (const p of pieces) {
    out.writeUInt29(p.length);
    for (const b of p) out.writeUnsignedByte(b);
  }
  out.writeUnsignedByte(0);
}

class StreamString {
  constructor(pieces) { this.pieces = pieces || []; }
  writeExternal(out) { writePieces(out, this.pieces.map((s) => Buffer.from(s, 'utf8'))); }
  readExternal() { throw new Error('not used'); }
}

class StreamBinary {
  constructor(pieces) { this.pieces = pieces || []; }
  writeExternal(out) { writePieces(out, this.pieces); }
  readExternal() { throw new Error('not used'); }
}

// Body of "amf3.stream.array": complete elements, ended by a zero byte. The
// elements are written here as raw bytes of scalars (the external writer has
// no access to the reference tables).
class StreamArray {
  constructor(rawElements) { this.raw = rawElements || []; }
  writeExternal(out) {
    for (const e of this.raw) for (const b of e) out.writeUnsignedByte(b);
    out.writeUnsignedByte(0);
  }
  readExternal() { throw new Error('not used'); }
}

class Unknown {
  writeExternal(out) { out.writeUnsignedByte(0); }
  readExternal() { throw new Error('not used'); }
}

ByteArray.registerClassAlias(ObjectEncoding.AMF3, 'amf3.stream.string', StreamString);
ByteArray.registerClassAlias(ObjectEncoding.AMF3, 'amf3.stream.binary', StreamBinary);
ByteArray.registerClassAlias(ObjectEncoding.AMF3, 'amf3.stream.array', StreamArray);
ByteArray.registerClassAlias(ObjectEncoding.AMF3, 'x', Unknown);

// ---------------------------------------------------------------------------
// Expected values after our decoder has read what the JavaScript codec wrote.

const hexOf = (s) => Buffer.from(s, 'utf8').toString('hex');

function doubleHex(x) {
  const b = Buffer.alloc(8);
  b.writeDoubleBE(x);
  return b.toString('hex');
}

const isInt29 = (x) => Number.isInteger(x) && x >= -(2 ** 28) && x <= 2 ** 28 - 1;

// A JavaScript number is written as an AMF3 integer when it is a whole number
// within 29 bits, else as a double; our decoder reads a whole double of
// magnitude 2^28 up to below 2^63 as an integer.
function expectNumber(x) {
  if (isInt29(x)) return ['int', String(x)];
  if (Number.isFinite(x) && Number.isInteger(x) && Math.abs(x) >= 2 ** 28 && x < 2 ** 63 && x >= -(2 ** 63)) {
    return ['int', BigInt(x).toString()];
  }
  return ['real', doubleHex(x)];
}

const pattern = (n) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + 7) & 0xff;
  return b;
};

function expect(v) {
  if (v === null || v === undefined) return ['null'];
  if (typeof v === 'boolean') return ['bool', v];
  if (typeof v === 'number') return expectNumber(v);
  if (typeof v === 'string') return ['str', hexOf(v)];
  if (v instanceof Stream) {
    const buf = Buffer.from(v.data);
    if (buf.length > 4096 && buf.equals(pattern(buf.length))) return ['binpat', buf.length];
    return ['bin', buf.toString('hex')];
  }
  if (Array.isArray(v)) return ['arr', v.map(expect)];
  if (v instanceof StreamString) return ['str', hexOf(v.pieces.join(''))];
  if (v instanceof StreamBinary) return ['bin', Buffer.concat(v.pieces).toString('hex')];
  if (v instanceof StreamArray) throw new Error('give StreamArray expectations explicitly');
  return ['obj', Object.keys(v).map((k) => [hexOf(k), expect(v[k])])];
}

// ---------------------------------------------------------------------------

const vectors = [];

function encode(value) {
  const ba = new ByteArray();
  ba.objectEncoding = ObjectEncoding.AMF3;
  ba.writeObject(value);
  return Buffer.from(ba.buffer.subarray(0, ba.length));
}

function add(name, value, opts = {}) {
  const bytes = encode(value);
  const v = { name };
  if (opts.file) {
    fs.writeFileSync(path.join(OUT, opts.file), bytes);
    v.file = opts.file;
  } else {
    v.hex = bytes.toString('hex');
  }
  if (opts.error) v.error = opts.error;
  else v.expect = opts.expect || expect(value);
  v.encode_same = !!opts.same;
  vectors.push(v);
}

const bin = (arr) => new Stream(Array.from(arr));

fs.mkdirSync(OUT, { recursive: true });

// Scalars.
add('null', null, { same: true });
add('false', false, { same: true });
add('true', true, { same: true });
for (const n of [0, 1, 127, 128, 16383, 16384, 2097151, 2097152, 2 ** 28 - 1, -1, -127, -(2 ** 28)]) {
  add(`int ${n}`, n, { same: true });
}
// Outside 29 bits: a double both ways; ours reads it back as the integer.
for (const n of [2 ** 28, -(2 ** 28) - 1, 2 ** 40, -(2 ** 40), 2 ** 53, 2 ** 62, -(2 ** 62)]) {
  add(`int ${n}`, n, { same: true });
}
for (const x of [0.5, -2.5, 1e300, 5e-324, 2.5e9 + 0.5, 2 ** 63, Infinity, -Infinity, 0.1]) {
  add(`real ${x}`, x, { same: true });
}
// JavaScript cannot tell 3.0 from 3: it writes the integer marker.
add('real 3.0 written as integer', 3.0);

// Strings.
add('empty string', '', { same: true });
add('string ab', 'ab', { same: true });
add('string utf8', 'caf\u00e9 \u20ac \u{1F600}', { same: true });
add('string 300 bytes', 'x'.repeat(300), { same: true });
add('string 20000 bytes', 'abcdefghij'.repeat(2000), { same: true });
// Values written by reference: the JavaScript codec refers to earlier equal
// strings, ours always writes values inline.
add('string value references', ['hello', 'hello', '', 'world', 'hello', 'world']);
add('empty string takes no index', ['', { b: 'b' }, 'b']);

// Arrays.
add('empty array', [], { same: true });
add('array [1]', [1], { same: true });
add('nested arrays', [[], [1, [2, [3, 'z']]], null, true, 0.25], { same: true });

// Objects.
add('empty object', {}, { same: true });
add('object a=1', { a: 1 }, { same: true });
add('object members in byte order', { a: 1, b: [true, false], c: { d: 'e' } }, { same: true });
add('object members out of byte order', { b: 1, a: 2, B: 3 });
add('objects sharing traits and keys', [
  { id: 1, name: 'one', tags: ['t1', 't2'] },
  { id: 2, name: 'two', tags: [] },
  { id: 3, name: 'three', tags: ['t3'] },
], { same: true });
add('nested document', {
  count: 3,
  items: [
    { id: 100000, kind: 'photo', meta: { h: 480, w: 640 }, score: 0.75 },
    { id: 100001, kind: 'video', meta: { h: 720, w: 1280 }, score: -1.5 },
    { id: 100002, kind: 'album', meta: { h: 0, w: 0 }, score: 1e-7 },
  ],
  owner: { email: 'a@example.org', name: 'Ann' },
  version: 2 ** 33,
}, { same: true });
add('utf8 keys', { z: { '\u00e9t\u00e9': 2 }, '\u00e9t\u00e9': 1 }, { same: true });

// References to earlier objects, arrays and byte arrays (ours never writes
// them, but must read them).
{
  const o = { a: 1, s: 'x' };
  add('object reference', [o, o, { o }]);
  const a = [1, 2, 'three'];
  add('array reference', { x: a, y: a, z: [a] });
  const b = bin([1, 2, 3, 250]);
  add('byte array reference', [b, { b }, b]);
}

// No sealed traits here: this codec writes each sealed member name right before its value instead of
// all names after the class name, which is not the AMF3 form (the decoder tests cover sealed traits
// with bytes written by hand).

// Byte arrays.
add('empty byte array', bin([]), { same: true });
add('byte array', bin([0, 1, 0x7f, 0x80, 0xff]), { same: true });
add('byte array 70000', bin(pattern(70000)), { same: true, file: 'binary_70000.amf3' });
add('byte array 1100000', bin(pattern(1100000)), { same: true, file: 'binary_1100000.amf3' });
add('byte arrays in object', { big: bin(pattern(5000)), small: bin([9]) }, { same: true });

// The stream extension, written as externalizable objects.
add('stream string', new StreamString(['ab', 'c']));
add('stream binary', new StreamBinary([Buffer.from([1, 2]), Buffer.from([3])]));
add('stream string empty', new StreamString([]));
add('stream array', new StreamArray([[0x04, 0x01], [0x01], [0x03], [0x06, 0x03, 0x78]]), {
  expect: ['arr', [['int', '1'], ['null'], ['bool', true], ['str', hexOf('x')]]],
});
// The second header of a class is a traits reference here.
add('stream strings with traits reference', [new StreamString(['ab']), new StreamString(['cd', 'e']), 'f']);
// A stream header before the first anonymous object: the object's traits
// take index 1, and later objects refer to index 1.
add('stream header before first object', [new StreamString(['abc', 'd']), { a: 1 }, { b: 2 }, { a: 3 }]);

// Refused input.
add('date refused', [new Date(0)], { error: 'AMF3 decoder failed (date not supported)' });
add('vector refused', [new Int32Array([1])], { error: 'AMF3 decoder failed (invalid value)' });
add('associative array refused', Object.assign([], [1, 2], { k: 'v' }), {
  error: 'amf3 array decoder only supports dense arrays',
});
add('unknown externalizable class', new Unknown(), { error: 'unrecognized externalizable object' });

fs.writeFileSync(path.join(OUT, 'vectors.json'), JSON.stringify(vectors, null, 1) + '\n');
console.log(`wrote ${vectors.length} vectors to ${OUT}`);
