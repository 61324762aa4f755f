// The bridge tests' independent consumer: MQTT.js receives, the
// sparkplug-payload package decodes, and this script prints one JSON line
// per Sparkplug message into FILE for the C++ test to check (a file, not a
// pipe, so a test that reads it only now and then never holds it up). No code of the bridge's
// is used here.
//
//   node bridge_consumer.js MQTT_URL CLIENT_ID --out FILE [--rebirth-after N]
//                           [--seconds S]
//
// Subscribes to spBv1.0/# with QoS 1 in a session the broker keeps
// (clean: false), so messages published while the consumer is away, a
// broker restart included, reach it when it is back. Prints {"ready":true}
// once subscribed. --rebirth-after N sends the first node it hears from a
// Node Control/Rebirth command after its N-th NDATA. Ends on SIGTERM or
// after S seconds (120 by default), whichever comes first.
'use strict';

const fs = require('fs');
const path = require('path');
const modules = process.env.BRIDGE_CONSUMER_MODULES || path.join(__dirname, 'node_modules');
const mqtt = require(path.join(modules, 'mqtt'));
const sparkplug = require(path.join(modules, 'sparkplug-payload')).get('spBv1.0');

const args = process.argv.slice(2);
const url = args[0];
const clientId = args[1];
let rebirthAfter = 0;
let seconds = 120;
let outPath = null;
for (let i = 2; i < args.length; i += 2) {
  if (args[i] === '--rebirth-after') rebirthAfter = Number(args[i + 1]);
  else if (args[i] === '--seconds') seconds = Number(args[i + 1]);
  else if (args[i] === '--out') outPath = args[i + 1];
}
if (!outPath) {
  process.stderr.write('--out FILE is needed\n');
  process.exit(2);
}
const out = fs.openSync(outPath, 'a');

// Long values (protobufjs) become plain numbers; aliases stay below 2^53.
function plain(v) {
  if (v !== null && typeof v === 'object' && typeof v.toNumber === 'function') {
    return Number(v.toString());
  }
  return v;
}

function metricOut(m) {
  const out = {
    name: m.name === undefined ? null : m.name,
    alias: m.alias === undefined ? null : plain(m.alias),
    datatype: m.type === undefined ? null : m.type,
    value: m.value === undefined ? null : plain(m.value),
    timestamp: m.timestamp === undefined ? null : plain(m.timestamp),
    is_null: m.isNull === true,
  };
  if (m.properties && m.properties.Quality) {
    out.quality = plain(m.properties.Quality.value);
    out.quality_type = m.properties.Quality.type;
  }
  return out;
}

const client = mqtt.connect(url, {
  clientId,
  clean: false,
  reconnectPeriod: 200,
  connectTimeout: 5000,
  protocolVersion: 4,
});
let dataSeen = 0;
let rebirthSent = false;

client.on('connect', (ack) => {
  if (ack && ack.sessionPresent) return;
  client.subscribe('spBv1.0/#', { qos: 1 }, (err) => {
    if (err) {
      process.stderr.write('subscribe failed: ' + err.message + '\n');
      process.exit(1);
    }
    process.stdout.write(JSON.stringify({ ready: true }) + '\n');
  });
});

client.on('message', (topic, message) => {
  const parts = topic.split('/');
  const line = { topic, group: parts[1], type: parts[2], node: parts[3] };
  try {
    const p = sparkplug.decodePayload(message);
    line.seq = p.seq === undefined || p.seq === null ? null : plain(p.seq);
    line.timestamp = p.timestamp === undefined ? null : plain(p.timestamp);
    line.metrics = (p.metrics || []).map(metricOut);
  } catch (e) {
    line.error = String(e && e.message);
  }
  fs.writeSync(out, JSON.stringify(line) + '\n');
  if (line.type === 'NDATA' && rebirthAfter > 0 && !rebirthSent && ++dataSeen >= rebirthAfter) {
    rebirthSent = true;
    const command = sparkplug.encodePayload({
      timestamp: Date.now(),
      metrics: [{ name: 'Node Control/Rebirth', type: 'Boolean', value: true }],
    });
    client.publish(`spBv1.0/${line.group}/NCMD/${line.node}`, Buffer.from(command), { qos: 1 });
  }
});

client.on('error', (e) => process.stderr.write('mqtt: ' + e.message + '\n'));

function stop() {
  client.end(true, () => process.exit(0));
  setTimeout(() => process.exit(0), 500).unref();
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
setTimeout(stop, seconds * 1000).unref();
