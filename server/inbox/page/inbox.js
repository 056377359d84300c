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

  // The list's detail view, set up below; null on a push's own page.
  let openDetail = null;

  // "Deliver again", on a push's own page and in the list's detail view:
  // the new push is shown where the button was.
  document.addEventListener('click', async (event) => {
    const button = event.target.closest('button.redeliver');
    if (!button) return;
    button.disabled = true;
    const id = encodeURIComponent(button.dataset.apnsId);
    try {
      const answer = await fetch(`/api/notifications/${id}/redeliver`, {method: 'POST'});
      const body = await answer.json();
      if (answer.ok) {
        if (openDetail) openDetail(body.seq, true);
        else location.assign(body.page);
        return;
      }
      button.textContent = `Not delivered again: ${body.error}`;
    } catch (error) {
      button.textContent = `Not delivered again: ${error}`;
    }
  });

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
    for (const when of document.querySelectorAll('.when[data-time], .ago[data-time]')) {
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
  const wantedText = main.dataset.q || '';
  const wantedType = main.dataset.pushType || '';
  const wantedTopic = main.dataset.topic || '';

  statusFilter.addEventListener('change', () => form.requestSubmit());
  // The address keeps the search and the filters, so that it can be shared;
  // the search fields left empty stay out of it.
  form.addEventListener('submit', () => {
    for (const name of ['q', 'pushType', 'topic']) {
      const field = form.elements.namedItem(name);
      if (field) field.disabled = field.value === '';
    }
    setTimeout(() => {
      for (const field of form.elements) field.disabled = false;
    });
  });
  // The page's filters as the API takes them.
  const filterQuery = () => {
    const query = new URLSearchParams();
    const add = (name, value) => {
      if (value) query.set(name, value);
    };
    add('deviceToken', wantedToken);
    add('status', wantedStatus);
    add('q', wantedText);
    add('pushType', wantedType);
    add('topic', wantedTopic);
    return query;
  };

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
    (!wantedStatus || push.status === wantedStatus) &&
    (!wantedType || push.pushType === wantedType) &&
    (!wantedTopic || push.topic === wantedTopic);

  // Whether the server's search finds `push` (its texts are the server's
  // to read): the newest match up to it is it.
  const found = async (push) => {
    if (!wantedText) return true;
    const query = filterQuery();
    query.set('limit', '1');
    query.set('before', String(push.seq + 1));
    try {
      const answer = await fetch(`/api/notifications?${query}`);
      if (!answer.ok) return false;
      const rows = await answer.json();
      return rows.length === 1 && rows[0].seq === push.seq;
    } catch (error) {
      return false;
    }
  };

  // Puts the card of `push` in its place, newest first; drops it when it no
  // longer passes the filters.
  const place = async (push) => {
    let existing = document.getElementById(`push-${push.seq}`);
    if (!wanted(push) || !(await found(push))) {
      existing = document.getElementById(`push-${push.seq}`);
      if (existing) existing.remove();
      return;
    }
    existing = document.getElementById(`push-${push.seq}`);
    const card = cardFrom(push.html);
    if (!card) return;
    if (existing) {
      existing.replaceWith(card);
      // The push in the detail view changed: show it as it is now.
      if (selected === push.seq) {
        card.classList.add('selected');
        openDetail(push.seq, false);
      }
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
  // The detail view: the push's own page, beside the list on a wide screen
  // and instead of it on a narrow one; the address keeps the choice (?push=SEQ).
  const detail = document.getElementById('detail');
  let selected = null;
  const addressWith = (seq) => {
    const url = new URL(location.href);
    if (seq) url.searchParams.set('push', String(seq));
    else url.searchParams.delete('push');
    return url;
  };
  const markSelected = () => {
    for (const row of list.querySelectorAll('li.selected')) row.classList.remove('selected');
    const row = selected && document.getElementById(`push-${selected}`);
    if (row) row.classList.add('selected');
  };
  const closeDetail = (remember) => {
    selected = null;
    delete main.dataset.view;
    detail.hidden = true;
    detail.replaceChildren();
    markSelected();
    if (remember) history.pushState({}, '', addressWith(null));
  };
  openDetail = async (seq, remember) => {
    if (remember && selected !== seq) history.pushState({seq}, '', addressWith(seq));
    selected = seq;
    main.dataset.view = 'detail';
    markSelected();
    let article = null;
    try {
      const answer = await fetch(`/pushes/${seq}`, {headers: {Accept: 'text/html'}});
      const page = new DOMParser().parseFromString(await answer.text(), 'text/html');
      article = page.querySelector('article.push') || page.querySelector('p.verdict');
    } catch (error) {
      article = document.createElement('p');
      article.className = 'verdict rejected';
      article.textContent = `The push cannot be read: ${error}`;
    }
    if (selected !== seq || !article) return;
    const back = document.createElement('button');
    back.type = 'button';
    back.className = 'back';
    back.id = 'back';
    back.textContent = 'Back to the list';
    back.addEventListener('click', () => closeDetail(true));
    detail.replaceChildren(back, document.adoptNode(article));
    detail.hidden = false;
    tellTimes();
  };
  list.addEventListener('click', (event) => {
    const row = event.target.closest('a.row');
    if (!row || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
    event.preventDefault();
    openDetail(Number(row.dataset.seq), true);
  });
  window.addEventListener('popstate', () => {
    const seq = Number(new URL(location.href).searchParams.get('push'));
    if (seq > 0) openDetail(seq, false);
    else closeDetail(false);
  });
  {
    const seq = Number(new URL(location.href).searchParams.get('push'));
    if (seq > 0) openDetail(seq, false);
  }

  // Pushes arrive in order; a search's check must not let a later one
  // overtake an earlier.
  let placing = Promise.resolve();
  events.addEventListener('push', (message) => {
    const push = JSON.parse(message.data);
    placing = placing.then(() => place(push)).then(() => {
      showEmpty();
      tellTimes();
    });
  });

  // Older pushes, a page at a time, as the end of the list comes into view.
  const more = document.getElementById('more');
  if (more && 'IntersectionObserver' in window) {
    let loading = false;
    const observer = new IntersectionObserver(async (entries) => {
      if (loading || !entries.some((entry) => entry.isIntersecting)) return;
      loading = true;
      try {
        const query = filterQuery();
        query.set('before', more.dataset.before);
        const answer = await fetch(`/?${query}`, {headers: {Accept: 'text/html'}});
        if (!answer.ok) return;
        const page = new DOMParser().parseFromString(await answer.text(), 'text/html');
        const older = page.getElementById('pushes');
        for (const card of older ? [...older.children] : []) {
          if (!document.getElementById(card.id)) list.appendChild(card);
        }
        const next = page.getElementById('more');
        if (next) {
          more.dataset.before = next.dataset.before;
        } else {
          observer.disconnect();
          more.remove();
        }
        showEmpty();
        tellTimes();
      } finally {
        loading = false;
      }
      // Still in view (a tall screen): the next page at once.
      if (more.isConnected && more.getBoundingClientRect().top < innerHeight) {
        observer.unobserve(more);
        observer.observe(more);
      }
    });
    observer.observe(more);
  }
  events.addEventListener('cleared', dropDelivered);
  events.addEventListener('progress', (message) => showDownloadProgress(JSON.parse(message.data)));
})();
