// tarnwell's status page: polls /status.json every second, keeps ten minutes of rates in memory
// and plots them on canvases, and shows live events from the subscribe endpoint. Everything that
// comes from the relay (DIDs, collections, records) is inserted as text, never as markup.
'use strict';

const HISTORY_MS = 10 * 60 * 1000;
const POLL_MS = 1000;
const MAX_ROWS = 300;
const KINDS = ['commit', 'identity', 'account'];

const $ = (id) => document.getElementById(id);
const text = (id, value) => { $(id).textContent = value; };

// ---- formatting ----
const number = new Intl.NumberFormat('en');
function rate(value) {
  return value === null ? '–' : (value >= 100 ? number.format(Math.round(value)) : value.toFixed(1)) + '/s';
}
function duration(seconds) {
  if (seconds === null || seconds === undefined) return '–';
  if (seconds < 60) return seconds + ' s';
  const m = Math.floor(seconds / 60), h = Math.floor(m / 60), d = Math.floor(h / 24);
  if (d > 0) return d + ' d ' + (h % 24) + ' h';
  if (h > 0) return h + ' h ' + (m % 60) + ' min';
  return m + ' min ' + (seconds % 60) + ' s';
}
function bytes(value) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (value >= 1024 && i < units.length - 1) { value /= 1024; ++i; }
  return (i === 0 ? value : value.toFixed(1)) + ' ' + units[i];
}
function clock(unixSeconds) {
  return unixSeconds === null ? '–' : new Date(unixSeconds * 1000).toISOString().replace('T', ' ').slice(0, 19) + ' UTC';
}

// ---- counters: rates from consecutive samples ----
const history = [];  // {t, commit, identity, account, frames}, oldest first
let previous = null;
let subscribeInfo = null;

function sampleRates(doc, now) {
  const totals = { frames: doc.upstream.frames_total };
  for (const kind of KINDS) totals[kind] = doc.events.emitted_total[kind] || 0;
  const sample = { t: now };
  if (previous !== null) {
    const seconds = (now - previous.t) / 1000;
    for (const key of [...KINDS, 'frames']) {
      const delta = totals[key] - previous.totals[key];
      // Counters only fall when the service restarted: no rate for that second.
      sample[key] = delta >= 0 && seconds > 0 ? delta / seconds : null;
    }
    history.push(sample);
    while (history.length && history[0].t < now - HISTORY_MS) history.shift();
  }
  previous = { t: now, totals };
  return sample;
}

function showStatus(doc, sample) {
  const healthy = doc.health.healthy;
  $('health').className = 'badge ' + (healthy ? 'ok' : 'bad');
  text('health', healthy ? 'healthy' : 'unhealthy');
  const reasons = $('reasons');
  reasons.replaceChildren(...doc.health.reasons.map((reason) => {
    const li = document.createElement('li');
    li.textContent = reason;
    return li;
  }));
  text('version', doc.version);
  text('uptime', duration(doc.uptime_seconds));
  text('reachability', '');
  for (const key of [...KINDS, 'frames']) text('rate-' + key, rate(sample[key] ?? null));

  const up = doc.upstream;
  $('connected').className = up.connected ? 'ok' : 'bad';
  text('connected', up.connected ? 'connected' : 'disconnected');
  const since = up.seconds_since_last_frame;
  $('since-frame').className = since !== null && since > 30 ? 'warn' : '';
  text('since-frame', since === null ? 'no frame yet' : duration(since));
  text('cursor', number.format(up.cursor));
  text('lag', duration(up.lag_seconds));
  text('reconnects', number.format(up.reconnects_total));
  text('ipc', number.format(doc.ipc_subscribers));

  const journal = doc.journal;
  $('journal-off').hidden = journal !== null;
  $('journal').hidden = journal === null;
  if (journal !== null) {
    text('journal-oldest', clock(journal.oldest_unix_seconds));
    text('journal-newest', clock(journal.newest_unix_seconds));
    text('journal-span', journal.oldest_unix_seconds !== null && journal.newest_unix_seconds !== null
      ? duration(journal.newest_unix_seconds - journal.oldest_unix_seconds) : '–');
    text('journal-bytes', bytes(journal.bytes) + ' of ' + bytes(journal.max_bytes));
    $('journal-fill').value = journal.max_bytes > 0 ? journal.bytes / journal.max_bytes : 0;
    text('journal-pending', number.format(journal.events_pending));
  }

  const sub = doc.subscribe;
  subscribeInfo = sub;
  $('subscribe').hidden = sub === null;
  if (sub !== null) {
    text('clients', number.format(sub.clients));
    text('replaying', number.format(sub.clients_replaying));
    text('sent', number.format(sub.events_sent_total));
    const reasons = Object.entries(sub.disconnections_total);
    const list = $('disconnections');
    if (reasons.length === 0) {
      const li = document.createElement('li');
      li.className = 'note';
      li.textContent = 'none';
      list.replaceChildren(li);
    } else {
      list.replaceChildren(...reasons.map(([reason, count]) => {
        const li = document.createElement('li');
        const name = document.createElement('span');
        const value = document.createElement('b');
        name.textContent = reason;
        value.textContent = number.format(count);
        li.append(name, value);
        return li;
      }));
    }
  }

  const nats = doc.nats;
  $('nats-off').hidden = nats !== null;
  $('nats').hidden = nats === null;
  if (nats !== null) {
    $('nats-state').className = nats.state === 'publishing' ? 'ok' : 'warn';
    text('nats-state', nats.state);
    text('nats-in-flight', number.format(nats.in_flight) + ' of ' + number.format(nats.max_in_flight));
    text('nats-acked', number.format(nats.acknowledged_total));
    text('nats-failed', number.format(nats.failed_total));
  }
}

// ---- plots ----
function css(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}
function niceMax(value) {
  if (value <= 1) return 1;
  const power = Math.pow(10, Math.floor(Math.log10(value)));
  for (const step of [1, 2, 2.5, 5, 10]) if (step * power >= value) return step * power;
  return 10 * power;
}
function plot(canvas, series, now) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth, height = canvas.clientHeight;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  const left = 56, right = 8, top = 8, bottom = 20;
  const w = width - left - right, h = height - top - bottom;
  let max = 0;
  for (const s of history) for (const { key } of series) if (s[key] !== null) max = Math.max(max, s[key]);
  max = niceMax(max * 1.1);
  g.font = '12px system-ui, "DejaVu Sans", sans-serif';
  g.lineWidth = 1;
  g.strokeStyle = css('--grid');
  g.fillStyle = css('--muted');
  g.textAlign = 'right';
  g.textBaseline = 'middle';
  for (let i = 0; i <= 4; ++i) {
    const y = top + h - (h * i) / 4;
    g.beginPath(); g.moveTo(left, y); g.lineTo(left + w, y); g.stroke();
    const value = (max * i) / 4;
    g.fillText(value >= 1000 ? (value / 1000).toFixed(value % 1000 ? 1 : 0) + 'k' : String(+value.toFixed(2)), left - 6, y);
  }
  g.textAlign = 'center';
  g.textBaseline = 'alphabetic';
  for (let minutes = 10; minutes >= 0; minutes -= 2) {
    const x = left + w - (w * minutes) / 10;
    g.textAlign = minutes === 0 ? 'right' : 'center';
    g.fillText(minutes === 0 ? 'now' : '−' + minutes + ' min', x, height - 4);
  }
  const xOf = (t) => left + w - (w * (now - t)) / HISTORY_MS;
  const yOf = (v) => top + h - (h * v) / max;
  g.lineWidth = 2;
  g.lineJoin = 'round';
  for (const { key, color } of series) {
    g.strokeStyle = css(color);
    g.beginPath();
    let drawing = false;
    for (const s of history) {
      if (s[key] === null) { drawing = false; continue; }
      if (drawing) g.lineTo(xOf(s.t), yOf(s[key])); else g.moveTo(xOf(s.t), yOf(s[key]));
      drawing = true;
    }
    g.stroke();
  }
}
function drawPlots() {
  const now = Date.now();
  plot($('events-plot'), KINDS.map((key) => ({ key, color: '--' + key })), now);
  plot($('frames-plot'), [{ key: 'frames', color: '--frames' }], now);
}

async function poll() {
  try {
    const response = await fetch('/status.json', { cache: 'no-store' });
    if (!response.ok) throw new Error('HTTP ' + response.status);
    const doc = await response.json();
    showStatus(doc, sampleRates(doc, Date.now()));
    live.follow(doc.subscribe);
  } catch (error) {
    // The service is restarting or gone: say so and keep asking.
    $('health').className = 'badge bad';
    text('health', 'unreachable');
    text('reachability', 'cannot read /status.json; retrying every second');
    previous = null;
  }
  drawPlots();
}

// ---- live events ----
function listOf(value) {
  return value.split(/[\s,]+/).filter((item) => item.length > 0);
}
function short(value, limit) {
  return value.length > limit ? value.slice(0, limit - 1) + '…' : value;
}
function recordText(event) {
  if (event.kind === 'commit') {
    const record = event.commit && event.commit.record;
    if (record === undefined || record === null) return '';
    if (typeof record.text === 'string') return short(record.text, 200);
    return short(JSON.stringify(record), 200);
  }
  if (event.kind === 'identity') return 'handle ' + ((event.identity && event.identity.handle) || '–');
  if (event.kind === 'account') {
    const account = event.account || {};
    return account.active ? 'active' : 'inactive ' + (account.status || '');
  }
  return '';
}
function row(event) {
  const tr = document.createElement('tr');
  const commit = event.commit || {};
  const cells = [
    new Date(Math.floor((event.time_us || 0) / 1000)).toISOString().slice(11, 23),
    event.kind || '?',
    event.did || '',
    commit.collection || '',
    commit.operation || '',
    recordText(event),
  ];
  cells.forEach((value, i) => {
    const td = document.createElement('td');
    td.textContent = String(value);
    if (i === 1) td.className = 'kind-' + String(event.kind);
    if (i === 5) td.className = 'record';
    tr.appendChild(td);
  });
  return tr;
}

const live = {
  socket: null,
  port: null,
  paused: false,
  skipped: 0,
  pending: [],
  retryAt: 0,

  // Called with /status.json's subscribe section each second: opens the socket when there is an
  // endpoint and none is open (at first, or after the service restarted).
  follow(sub) {
    $('live-off').hidden = sub !== null;
    $('filters').hidden = sub === null;
    if (sub === null) { this.close(); this.state('off'); return; }
    if (this.port !== sub.port) this.close();
    this.port = sub.port;
    if (this.socket === null && Date.now() >= this.retryAt) this.open();
  },
  filters() {
    return { wantedCollections: listOf($('collection').value), wantedDids: listOf($('did').value) };
  },
  open() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const query = new URLSearchParams();
    const { wantedCollections, wantedDids } = this.filters();
    for (const c of wantedCollections) query.append('wantedCollections', c);
    for (const d of wantedDids) query.append('wantedDids', d);
    const url = scheme + '//' + location.hostname + ':' + this.port + '/subscribe' +
      (query.toString() ? '?' + query : '');
    let socket;
    try {
      socket = new WebSocket(url);
    } catch (error) {
      this.retryAt = Date.now() + 2000;
      this.state('cannot connect: ' + error.message);
      return;
    }
    this.socket = socket;
    this.state('connecting to ' + url);
    socket.onopen = () => this.state('connected to ' + url);
    socket.onmessage = (message) => {
      if (this.paused) { ++this.skipped; return; }
      this.pending.push(message.data);
      if (this.pending.length > MAX_ROWS) this.pending.splice(0, this.pending.length - MAX_ROWS);
    };
    socket.onclose = (close) => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.retryAt = Date.now() + 1000;
      this.state('disconnected (' + close.code + (close.reason ? ' ' + close.reason : '') + '); reconnecting');
    };
  },
  close() {
    if (this.socket !== null) {
      const socket = this.socket;
      this.socket = null;
      socket.close();
    }
  },
  state(value) {
    text('live-state', value + (this.paused ? ' · paused, ' + number.format(this.skipped) + ' skipped' : ''));
  },
  apply() {
    $('events').replaceChildren();
    this.pending = [];
    if (this.socket !== null && this.socket.readyState === WebSocket.OPEN) {
      this.socket.send(JSON.stringify({ type: 'options_update', payload: this.filters() }));
    }
  },
  togglePause() {
    this.paused = !this.paused;
    this.skipped = 0;
    $('pause').textContent = this.paused ? 'Resume' : 'Pause';
    $('live-state').textContent = this.paused ? 'paused' : (this.socket ? 'connected' : 'disconnected');
  },
  // Rows are added a batch at a time: at a thousand events a second, one DOM change per event
  // would keep the page busy.
  flush() {
    if (this.pending.length === 0) return;
    const body = $('events');
    const rows = [];
    for (const data of this.pending) {
      try { rows.push(row(JSON.parse(data))); } catch (error) { /* not an event */ }
    }
    this.pending = [];
    body.prepend(...rows.reverse());
    while (body.childElementCount > MAX_ROWS) body.lastElementChild.remove();
  },
};

// A CSP refusal of the socket means the page was served before the endpoint listened (or it
// moved to another port): a fresh copy of the page carries the right policy.
document.addEventListener('securitypolicyviolation', (event) => {
  if (event.effectiveDirective !== 'connect-src') return;
  const last = Number(sessionStorage.getItem('tarnwell-reloaded') || 0);
  if (Date.now() - last > 10000) {
    sessionStorage.setItem('tarnwell-reloaded', String(Date.now()));
    location.reload();
  }
});

$('filters').addEventListener('submit', (event) => { event.preventDefault(); live.apply(); });
$('pause').addEventListener('click', () => live.togglePause());
window.addEventListener('resize', drawPlots);
setInterval(() => live.flush(), 250);
setInterval(poll, POLL_MS);
poll();
