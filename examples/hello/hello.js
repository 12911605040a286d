// The example application: the script the launcher runs as its supervised
// child. Each start is one "run"; the runs walk through the launcher's
// supervision:
//   run 1  talks over the message stream, then ends by hang-up: the launcher
//          starts a replacement child at once;
//   run 2  tells the launcher it listens for reopen requests; since its menu
//          is drawn, a reopen request pops that menu up instead; when its
//          "Restart" row is picked it exits with status 75: the launcher
//          restarts the whole application;
//   run 3  runs under the new launcher and ends normally, and so does that
//          launcher.
// In every run the global hot key ⌃⌥H (declared in Info.plist) arrives as the
// URL hello://wave; the script answers it with a badge, "Hello!", over the
// application in front, which it learns from the launcher's running-apps
// watch.
const fs = require("fs");

const env = process.env;
const launcherPid = Number(env.HELLO_LAUNCHER_PID);
fs.mkdirSync(env.TARNWELL_HOME, {recursive: true});
const counter = `${env.TARNWELL_HOME}/runs`;
const run = (fs.existsSync(counter) ? Number(fs.readFileSync(counter, "utf8")) : 0) + 1;
fs.writeFileSync(counter, String(run));

const say = (text) => console.log(`hello[run ${run}, pid ${process.pid}]: ${text}`);
// One JSON object per line on standard output is a message to the launcher.
// Messages no service consumes are copied to the launcher's output.
const send = (message) => console.log(JSON.stringify(message));
const later = (ms, work) => setTimeout(work, ms);

const restart = () => {
  say("exiting with status 75: the launcher restarts the whole application");
  later(100, () => process.exit(75));
};
// Each wave asks for a fresh list of the running applications, so that it
// greets the one in front after the key was pressed, not one remembered from
// before. Lists that arrive while no wave waits are not needed.
let waving = false;
const wave = () => {
  waving = true;
  send({watch: "apps"});
};
const waveAtTheFront = (apps) => {
  waving = false;
  const front = apps.find((app) => app.active && app.pid !== launcherPid);
  if (!front) return say("waving at nobody: no other application is in front");
  say(`waving at ${front.name} (pid ${front.pid})`);
  send({badge: {pid: front.pid, text: "Hello!", ms: 5000}});
};
// Messages from the launcher arrive on standard input, one per line.
require("readline")
  .createInterface({input: process.stdin})
  .on("line", (line) => {
    const message = JSON.parse(line);
    if (message.apps) {
      if (waving) waveAtTheFront(message.apps);
      return;
    }
    say(`the launcher says ${line}`);
    if (message.url === "hello://wave") wave();
    if (run === 2 && message.menu === "restart") restart();
  });

say(`started by launcher ${launcherPid}, arguments ${JSON.stringify(process.argv.slice(2))}`);
say(`${env.HELLO_GREETING}; bundle ${env.HELLO_BUNDLE_PATH}`);

if (run === 1) {
  send({menu: [{kind: "header", title: "Hello"}, {id: "greet", title: "Say hello", enabled: true, key: "⌘H"},
               {kind: "separator"}, {id: "restart", title: "Restart", enabled: true}]});
  say("a line that is not a message passes through unchanged");
  later(300, () => {
    say("ending by hang-up: the launcher replaces me");
    process.kill(process.pid, "SIGHUP");
  });
} else if (run === 2) {
  // Without a menu the launcher would pass reopen requests on as SIGUSR1.
  process.on("SIGUSR1", () => {
    say("reopen request received: showing myself");
    restart();
  });
  process.kill(launcherPid, "SIG" + env.HELLO_REOPEN_READY_SIGNAL);
  say("ready for reopen requests");
  setInterval(() => {}, 1000);
} else {
  say("restarted under a new launcher; ending normally");
  later(100, () => process.exit(0));
}
