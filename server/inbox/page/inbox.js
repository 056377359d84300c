// The inbox page's script: keeps the list of pushes live through the
// server's event stream (/api/events), and drives the filters, "clear" and
// "deliver again". Cards arrive as HTML the server rendered and escaped;
// this script only puts them in place.
'use strict';

// A pending push's download as it comes ("progress" events): a bar and
// "1.2 MB of 5 MB" on its card, after its verdict, updated in place; the card
// that replaces it once the push is shown has none. 1 MB is 2^20 bytes.
const showDownloadProgress = (progress) => {
  const card = document.getElementById(`push-${progress.seq}`);
  if (!card || card.dataset.status !== 'pending') return;
  const size = (bytes) => {
    if (bytes < 1024) return `${bytes} ${bytes === 1 ? 'byte' : 'bytes'}`;
    if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
    const megabytes = bytes / (1024 * 1024);
    return `${megabytes < 100 ? megabytes.toFixed(1).replace(/\.0$/, '') : Math.round(megabytes)} MB`;
  };
  let shown = card.querySelector('.download-progress');
  if (!shown) {
    shown = document.createElement('div');
    shown.className = 'download-progress';
    const bar = document.createElement('progress');
    bar.setAttribute('aria-label', 'Download');
    shown.append(bar, document.createElement('span'));
    const verdict = card.querySelector('[data-field=verdict]');
    if (verdict) verdict.after(shown);
    else card.append(shown);
  }
  const bar = shown.querySelector('progress');
  const known = progress.expected !== null && progress.expected >= progress.bytes;
  if (known) {
    bar.max = Math.max(progress.expected, 1);
    bar.value = progress.bytes;
  } else {
    bar.removeAttribute('value');
  }
  shown.querySelector('span').textContent = known
    ? `${size(progress.bytes)} of ${size(progress.expected)}`
    : `${size(progress.bytes)} so far`;
};

(() => {
  const main = document.querySelector('main.inbox');
  if (!main) return;

  // "Deliver again" on a push's own page.
  for (const button of document.querySelectorAll('button.redeliver')) {
    button.addEventListener('click', async () => {
      button.disabled = true;
      const id = encodeURIComponent(button.dataset.apnsId);
      try {
        const answer = await fetch(`/api/notifications/${id}/redeliver`, {method: 'POST'});
        const body = await answer.json();
        if (answer.ok) {
          location.assign(body.page);
          return;
        }
        button.textContent = `Not delivered again: ${body.error}`;
      } catch (error) {
        button.textContent = `Not delivered again: ${error}`;
      }
    });
  }

  // The banners' times, as a phone tells them, kept current: each carries
  // the time it was shown (data-time, milliseconds), the server wrote the
  // text at the time it sent the page or the card.
  const timeText = (shownAt, now) => {
    const seconds = Math.floor((now - shownAt) / 1000);
    if (seconds < 60) return 'now';
    if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
    if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
    return new Date(shownAt).toLocaleString([], {dateStyle: 'medium', timeStyle: 'short'});
  };
  const tellTimes = () => {
    const now = Date.now();
    for (const when of document.querySelectorAll('.when[data-time]')) {
      const text = timeText(Number(when.dataset.time), now);
      if (when.textContent !== text) when.textContent = text;
    }
  };
  tellTimes();
  setInterval(tellTimes, 10 * 1000);
  // A hidden tab's timers are held back: catch up when it is seen again.
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) tellTimes();
  });

  const list = document.getElementById('pushes');
  if (!list) return;
  const empty = document.getElementById('empty');
  const live = document.getElementById('live');
  const form = document.getElementById('filters');
  const statusFilter = document.getElementById('filter-status');
  const wantedToken = main.dataset.deviceToken || '';
  const wantedStatus = main.dataset.status || '';

  statusFilter.addEventListener('change', () => form.requestSubmit());

  const showEmpty = () => {
    empty.hidden = list.children.length > 0;
  };

  const cardFrom = (html) => {
    const template = document.createElement('template');
    template.innerHTML = html;
    return template.content.firstElementChild;
  };

  const wanted = (push) =>
    (!wantedToken || push.deviceToken === wantedToken) &&
    (!wantedStatus || push.status === wantedStatus);

  // Puts the card of `push` in its place, newest first; drops it when it no
  // longer passes the filters.
  const place = (push) => {
    const existing = document.getElementById(`push-${push.seq}`);
    if (!wanted(push)) {
      if (existing) existing.remove();
      return;
    }
    const card = cardFrom(push.html);
    if (!card) return;
    if (existing) {
      existing.replaceWith(card);
      return;
    }
    let before = null;
    for (const other of list.children) {
      if (Number(other.dataset.seq) < push.seq) {
        before = other;
        break;
      }
    }
    list.insertBefore(card, before);
  };

  const dropDelivered = () => {
    for (const card of [...list.children]) {
      if (card.dataset.status !== 'pending') card.remove();
    }
    showEmpty();
  };

  document.getElementById('clear').addEventListener('click', async () => {
    const answer = await fetch('/api/notifications', {method: 'DELETE'});
    if (answer.ok) dropDelivered();
  });

  // After the stream was lost, what came meanwhile: the list as the server
  // has it now.
  const reload = async () => {
    const answer = await fetch(location.href, {headers: {Accept: 'text/html'}});
    if (!answer.ok) return;
    const page = new DOMParser().parseFromString(await answer.text(), 'text/html');
    const fresh = page.getElementById('pushes');
    if (fresh) list.replaceChildren(...fresh.children);
    showEmpty();
    tellTimes();
  };

  const query = wantedToken ? `?deviceToken=${encodeURIComponent(wantedToken)}` : '';
  const events = new EventSource(`/api/events${query}`);
  let lost = false;
  events.addEventListener('open', () => {
    live.dataset.state = 'live';
    live.textContent = 'live';
    if (lost) reload();
    lost = false;
  });
  events.addEventListener('error', () => {
    live.dataset.state = 'lost';
    live.textContent = 'reconnecting';
    lost = true;
  });
  events.addEventListener('push', (message) => {
    place(JSON.parse(message.data));
    showEmpty();
    tellTimes();
  });
  events.addEventListener('cleared', dropDelivered);
  events.addEventListener('progress', (message) => showDownloadProgress(JSON.parse(message.data)));
})();
