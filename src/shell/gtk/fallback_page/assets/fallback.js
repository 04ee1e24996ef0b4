// Shown until the interface build is embedded: asks the backend whether it is ready.
const root = document.getElementById('root');
const box = document.createElement('div');
const title = document.createElement('h1');
title.textContent = 'Tovimar';
const status = document.createElement('p');
status.id = 'backend-status';
status.textContent = 'Connecting…';
box.append(title, status);
root.append(box);
window.__TOVIMAR__.invoke('app_ready', {})
  .then((answer) => { status.textContent = answer; })
  .catch((err) => { status.textContent = 'Error: ' + err; });
