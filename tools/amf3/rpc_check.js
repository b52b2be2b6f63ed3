#!/usr/bin/env node
// Checks the RPC test server over loopback speaking AMF3, with amf3-ts, an AMF3 codec written apart
// from ours. usage: node rpc_check.js <path of rpc_test_server>
//        node rpc_check.js --port N   (a running engine: its "version", an unknown method and the ping)
// Prints one line per failed check and exits 1 when any failed.
'use strict';

const net = require('net');
const { spawn } = require('child_process');
const { Stream } = require('amf3-ts');

const failures = [];
function check(cond, what, expected, got) {
  if (!cond) failures.push(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(got)}`);
}

function encode(value) {
  const s = new Stream();
  s.writeObject(value);
  return Buffer.from(s.data).subarray(0, s.length);
}

// A client that reads AMF3 values back to back.
class Client {
  constructor(port) {
    this.sock = net.createConnection({ host: '127.0.0.1', port });
    this.buf = Buffer.alloc(0);
    this.waiters = [];
    this.ended = false;
    this.sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.pump(); });
    this.sock.on('end', () => { this.ended = true; this.pump(); });
    this.sock.on('error', () => { this.ended = true; this.pump(); });
  }
  ready() { return new Promise((res) => this.sock.once('connect', res)); }
  send(bytes) { this.sock.write(bytes); }
  // The next whole value, or undefined once the stream ended without one.
  next() { return new Promise((res) => { this.waiters.push(res); this.pump(); }); }
  pump() {
    while (this.waiters.length) {
      let value;
      let used = 0;
      try {
        const r = new Stream(this.buf);
        value = r.readObject();
        used = r.position;
        if (used > this.buf.length) throw new Error('short');
      } catch (e) {
        if (!this.ended) return;
        this.waiters.shift()(undefined);
        continue;
      }
      this.buf = this.buf.subarray(used);
      this.waiters.shift()(value);
    }
  }
  close() { this.sock.destroy(); }
}

async function main() {
  const engine = process.argv[2] === '--port';
  const server = engine ? null : spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = engine ? Number(process.argv[3]) : await new Promise((res) => {
    let text = '';
    server.stdout.on('data', (d) => {
      text += d;
      const m = /port (\d+)/.exec(text);
      if (m) res(Number(m[1]));
    });
  });
  const idOk = (id) => (engine ? typeof id === 'string' && id.startsWith('VLEngine/') : id === 'VLEngine-test/1.0');
  try {
    const c = new Client(port);
    await c.ready();
    c.send(encode({ type: 1, id: 1, method: 'version', args: { protocolVersion: 1 } }));
    const r = await c.next();
    check(r && r.type === 2 && r.id === 1 && r.code === 0, 'version reply', 'code 0', r);
    const d = (r && r.data) || {};
    check(idOk(d.idString) && d.maxMessageSize === 16777216 && d.maxMessageType === 4 &&
          d.protocolVersion === 1 && d.amf3_optimize_decode === true && d.amf3_stream_extension === true,
          'version data', 'the parameters with the AMF3 options', d);
    c.send(encode({ type: 1, id: 2, method: 'nosuch', args: {} }));
    const e = await c.next();
    check(e && e.code === 2 && e.error === "method 'nosuch' was not found" && e.id === 2, 'nosuch', 'code 2', e);
    c.send(Buffer.from([0x0a, 0x0b, 0x01, 0x01]));
    // A ping reply is the null marker; read it as raw bytes.
    await new Promise((res) => setTimeout(res, 200));
    check(c.buf.length === 1 && c.buf[0] === 0x01, 'ping reply', '01', c.buf.toString('hex'));
    c.buf = Buffer.alloc(0);
    if (engine) {
      c.send(Buffer.concat([encode({ type: 1, id: 3, method: 'getEngineStatus', args: {} }),
                            encode({ type: 1, id: 4, method: 'GetStatus', args: { Name: 'EngineStatus' } })]));
    } else {
      c.send(Buffer.concat([encode({ type: 1, id: 3, method: 'echo', args: { a: 'x' } }),
                            encode({ type: 1, id: 4, method: 'echo', args: { b: 2 } })]));
    }
    const a = await c.next();
    const b = await c.next();
    const bothOk = engine ? a && b && a.id === 3 && a.data === 1 && b.id === 4 && b.data === 0
                          : a && b && a.id === 3 && a.data.a === 'x' && b.id === 4 && b.data.b === 2;
    check(bothOk, 'two messages in one write', 'replies 3 and 4', [a, b]);
    c.close();
  } finally {
    if (server) {
      server.stdin.end();
      await new Promise((res) => server.on('exit', res));
    }
  }
  for (const f of failures) console.log(f);
  process.exit(failures.length ? 1 : 0);
}

main().catch((e) => { console.log(`error: ${e.stack}`); process.exit(1); });
