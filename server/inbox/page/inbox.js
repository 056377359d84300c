// The inbox page's script: keeps the list of pushes live through the
// server's event stream (/api/events), and drives the filters, "clear" and
// "deliver again". Cards arrive as HTML the server rendered and escaped;
// this script only puts them in place.
'use strict';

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
  });
  events.addEventListener('cleared', dropDelivered);
})();
