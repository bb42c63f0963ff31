// A Sparkplug B host application for the gateway's program test, on npm's
// mqtt and sparkplug-payload: it decodes every message of the edge node,
// checks births, seq, writes and rebirth, then asks for the gateway to be
// killed and waits for its NDEATH. Prints one line per fault; exits 0 when
// there is none.
// node sparkplug_host.js PORT GROUP NODE LIVE_DEVICE DEAD_DEVICE
const mqtt = require('mqtt');
const sparkplug = require('sparkplug-payload').get('spBv1.0');

const [port, group, node, live, dead] = process.argv.slice(2);
const base = `spBv1.0/${group}/`;
const faults = [];
const fault = (text) => { faults.push(text); console.log('FAULT ' + text); };
const messages = [];
let expectedSeq = null;
let lastBdSeq = null;
let rebirthAsked = false;
const aliases = {}; // device -> alias -> name

const client = mqtt.connect(`mqtt://127.0.0.1:${port}`, { protocolVersion: 5, clientId: 'spb-test-host' });
const finish = () => {
  client.end(true);
  console.log(faults.length ? `${faults.length} faults` : 'ok');
  process.exit(faults.length ? 1 : 0);
};
setTimeout(() => { fault('timed out at: ' + step); finish(); }, 25000);

// A Long of protobufjs, or a number.
const num = (x) => (x !== null && typeof x === 'object' && 'low' in x ? x.high * 4294967296 + (x.low >>> 0) : Number(x));
const waiters = [];
const waitFor = (pred, what, ms = 8000) => new Promise((resolve, reject) => {
  const found = messages.find(pred);
  if (found) return resolve(found);
  const w = { pred, resolve };
  waiters.push(w);
  setTimeout(() => reject(new Error('no ' + what)), ms);
});
const since = (n) => (m) => m.index >= n;

client.on('message', (topic, bytes) => {
  let payload;
  try {
    payload = sparkplug.decodePayload(bytes);
  } catch (e) {
    fault(`${topic}: does not decode: ${e}`);
    return;
  }
  const [, , type, , device] = topic.split('/');
  // The commands are this host's own.
  if (type === 'NCMD' || type === 'DCMD') return;
  const seq = payload.seq === undefined || payload.seq === null ? null : num(payload.seq);
  if (type === 'NDEATH') {
    if (seq !== null) fault('NDEATH carries a seq');
  } else if (seq === null) {
    fault(`${topic}: no seq`);
  } else if (type === 'NBIRTH') {
    if (seq !== 0) fault(`NBIRTH with seq ${seq}`);
    expectedSeq = 1;
  } else if (expectedSeq === null) {
    // A node whose birth this host missed: ask for it, as hosts do.
    if (!rebirthAsked) command(`${base}NCMD/${node}`, [{ name: 'Node Control/Rebirth', type: 'Boolean', value: true }]);
    rebirthAsked = true;
    return;
  } else {
    if (seq !== expectedSeq) fault(`${topic}: seq ${seq}, expected ${expectedSeq}`);
    expectedSeq = (seq + 1) % 256;
  }
  const metrics = {};
  for (const m of payload.metrics || []) {
    let name = m.name;
    if (name === undefined || name === null) name = (aliases[device] || {})[num(m.alias)];
    metrics[name] = m;
  }
  if (type === 'NBIRTH') lastBdSeq = num(metrics.bdSeq && metrics.bdSeq.value);
  if (type === 'DBIRTH') {
    aliases[device] = {};
    for (const m of payload.metrics) aliases[device][num(m.alias)] = m.name;
  }
  const message = { index: messages.length, topic, type, device, seq, metrics };
  messages.push(message);
  for (let i = waiters.length - 1; i >= 0; --i)
    if (waiters[i].pred(message)) {
      waiters[i].resolve(message);
      waiters.splice(i, 1);
    }
});

const command = (topic, metrics) =>
  client.publish(topic, sparkplug.encodePayload({ timestamp: Date.now(), metrics }), { qos: 1 });
const value = (m) => (m === undefined ? undefined : typeof m.value === 'object' && m.value !== null ? num(m.value) : m.value);
let step = 'subscribing';

client.on('connect', async () => {
  client.subscribe(base + '#', { qos: 1 });
  try {
    step = 'NBIRTH';
    const nbirth = await waitFor((m) => m.type === 'NBIRTH', 'NBIRTH');
    if (nbirth.metrics.bdSeq === undefined || nbirth.metrics.bdSeq.type !== 'UInt64') fault('NBIRTH: no bdSeq UInt64');
    const rebirth = nbirth.metrics['Node Control/Rebirth'];
    if (!rebirth || rebirth.type !== 'Boolean' || rebirth.value !== false) fault('NBIRTH: no Node Control/Rebirth false');

    step = 'DBIRTH';
    const dbirth = await waitFor((m) => m.type === 'DBIRTH' && m.device === live, 'DBIRTH of ' + live);
    const expect = { level: ['UInt16', 5], signed: ['Int16', -3], temp: ['Float', 21.5], pump: ['Boolean', true],
                     'three[1]': ['UInt16', 6] };
    for (const [name, [type, v]] of Object.entries(expect)) {
      const m = dbirth.metrics[name];
      if (!m) { fault(`DBIRTH: no metric ${name}`); continue; }
      if (m.type !== type) fault(`DBIRTH: ${name} is ${m.type}, expected ${type}`);
      if (value(m) !== v) fault(`DBIRTH: ${name} = ${value(m)}, expected ${v}`);
    }

    step = 'DCMD write';
    let n = messages.length;
    command(`${base}DCMD/${node}/${live}`, [{ name: 'level', type: 'UInt16', value: 1234 }]);
    const written = await waitFor((m) => since(n)(m) && m.type === 'DDATA' && m.device === live &&
                                        value(m.metrics.level) === 1234, 'DDATA with level 1234');
    if (!written) fault('no DDATA after the write');

    step = 'DCMD not writable';
    n = messages.length;
    command(`${base}DCMD/${node}/${live}`, [{ name: 'signed', type: 'Int16', value: 77 }]);
    const answer = await waitFor((m) => since(n)(m) && m.type === 'DDATA' && m.device === live &&
                                       m.metrics.signed !== undefined, 'DDATA answering the refused write');
    if (value(answer.metrics.signed) !== -3) fault(`refused write: signed = ${value(answer.metrics.signed)}`);

    step = 'NCMD rebirth';
    n = messages.length;
    command(`${base}NCMD/${node}`, [{ name: 'Node Control/Rebirth', type: 'Boolean', value: true }]);
    await waitFor((m) => since(n)(m) && m.type === 'NBIRTH', 'NBIRTH after the rebirth');
    await waitFor((m) => since(n)(m) && m.type === 'DBIRTH' && m.device === live, 'DBIRTH after the rebirth');
    await new Promise((r) => setTimeout(r, 500));
    if (value(messages.filter((m) => m.type === 'DDATA' && m.metrics.signed !== undefined).pop().metrics.signed) !== -3)
      fault('the refused write changed the slave');
    if (messages.some((m) => m.device === dead && m.type === 'DBIRTH')) fault(`DBIRTH for ${dead}`);

    step = 'NDEATH';
    console.log('KILL');
    const death = await waitFor((m) => m.type === 'NDEATH', 'NDEATH', 10000);
    if (value(death.metrics.bdSeq) !== lastBdSeq)
      fault(`NDEATH bdSeq ${value(death.metrics.bdSeq)}, the last NBIRTH's ${lastBdSeq}`);
    console.log(`messages ${messages.length} bdSeq ${lastBdSeq}`);
  } catch (e) {
    fault(`${step}: ${e.message}`);
  }
  finish();
});
