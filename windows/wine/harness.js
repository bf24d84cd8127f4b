// What the wine tests share: the module under test, the tests' Windows
// application, xdotool through the bridge of `run`, and waiting.
'use strict';
const { before, after } = require('node:test');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path').win32;

const work = process.env.NUDGEWISE_WORK;
const testApp = process.env.NUDGEWISE_TEST_APP;

function loadModule() {
  return require(process.env.NUDGEWISE_MODULE);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until check() gives a truthy value, which it returns; undefined
// after timeoutMs.
async function waitFor(check, timeoutMs = 5000, stepMs = 20) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() >= deadline) return undefined;
    await sleep(stepMs);
  }
}

let requests = 0;
// Runs xdotool with these arguments on the test's display; its exit status.
async function xdotool(...args) {
  const name = `${process.pid}-${++requests}`;
  const request = path.join(process.env.NUDGEWISE_XDOTOOL, name);
  fs.writeFileSync(`${request}.new`, args.join('\n') + '\n');
  fs.renameSync(`${request}.new`, `${request}.req`);
  const done = await waitFor(() => fs.existsSync(`${request}.done`), 15000, 10);
  if (!done) throw new Error(`xdotool ${args.join(' ')} did not finish`);
  const status = Number(fs.readFileSync(`${request}.done`, 'utf8').trim());
  fs.unlinkSync(`${request}.done`);
  return status;
}

function readOr(file, fallback) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return fallback;
  }
}

// One run of the test application's window, stopped by its process id when
// the test ends or after limitMs.
async function startApp(limitMs = 180000) {
  const dir = fs.mkdtempSync(path.join(work, 'app-'));
  const child = spawn(testApp, ['window', dir], { stdio: 'ignore' });
  const limit = setTimeout(() => child.kill(), limitMs);
  limit.unref();
  const ready = await waitFor(() => readOr(path.join(dir, 'ready'), ''), 30000);
  if (!ready) {
    child.kill();
    throw new Error('the test application did not start');
  }
  // Each key-down message with the modifiers the application saw and the
  // scan code.
  const keyEvents = () =>
    readOr(path.join(dir, 'keys.txt'), '')
      .split('\n')
      .filter(Boolean)
      .map((line) => {
        const [vk, ctrl, alt, shift, scan] = line.split(' ').map(Number);
        return { vk, ctrl: ctrl === 1, alt: alt === 1, shift: shift === 1, scan };
      });
  let commands = 0;
  return {
    // The red square's centre in screen pixels, where it is now.
    red() {
      const [x, y] = readOr(path.join(dir, 'ready'), ready).trim().split(' ').map(Number);
      return { x, y };
    },
    text: (box) => readOr(path.join(dir, `${box}.txt`), ''),
    keys: () => keyEvents().map((key) => key.vk),
    keyEvents,
    clearKeys: () => fs.rmSync(path.join(dir, 'keys.txt'), { force: true }),
    // The lines of the clipboard monitor started by the command "monitor".
    monitorLog: () => readOr(path.join(dir, 'monitor'), ''),
    // Sends a command and waits until the application has followed it.
    async command(text) {
      const done = path.join(dir, 'command.done');
      fs.rmSync(done, { force: true });
      fs.writeFileSync(path.join(dir, 'command.new'), `${text} ${++commands}`);
      fs.renameSync(path.join(dir, 'command.new'), path.join(dir, 'command'));
      if (!(await waitFor(() => fs.existsSync(done), 10000))) throw new Error(`command ${text} not followed`);
    },
    stop() {
      clearTimeout(limit);
      child.kill();
    },
  };
}

// The test application for all tests of a file: started (and set up) before
// the first, stopped after the last.
function useApp(setUp = async () => {}) {
  let app;
  before(async () => {
    app = await startApp();
    await setUp(app);
  });
  after(() => app && app.stop());
  return new Proxy({}, { get: (_, name) => app[name] });
}

// One short run of the test application (a clipboard command).
function appCommand(...args) {
  const result = spawnSync(testApp, args, { stdio: 'ignore', timeout: 20000 });
  return result.status;
}

// The clipboard as the test application sees it: format lines and the text.
function clipboardDump() {
  const file = path.join(work, `clip-${process.pid}-${++requests}.txt`);
  if (appCommand('clip-dump', file) !== 0) throw new Error('clip-dump failed');
  const [formats, text] = fs.readFileSync(file, 'utf8').split('text\n');
  return { formats: formats.split('\n').filter(Boolean), text };
}

// Runs a script in a host executable; its output goes to a file (a pipe can
// hang node.exe under wine). The child is stopped by its process id after
// limitMs.
function runHost(executable, script, limitMs = 60000) {
  const output = path.join(work, `host-${process.pid}-${Date.now()}.txt`);
  const fd = fs.openSync(output, 'w');
  const started = Date.now();
  const result = spawnSync(executable, ['-e', script], { stdio: ['ignore', fd, fd], timeout: limitMs });
  fs.closeSync(fd);
  return { status: result.status, elapsedMs: Date.now() - started, output: fs.readFileSync(output, 'utf8') };
}

module.exports = {
  loadModule, sleep, waitFor, xdotool, startApp, useApp, appCommand, clipboardDump, runHost, work, testApp,
};
