// A small stand-in for the web office: shows what the shell sends and calls each command.
'use strict';

const desktop = window.ostrelDesktop;
const $ = (sel) => document.querySelector(sel);
const docs = [];  // {name, bytes, token, row}, newest last

function log(text) {
  const item = document.createElement('li');
  const time = new Date().toTimeString().slice(0, 8);
  item.textContent = `${time}  ${text}`;
  const list = $('#log');
  list.prepend(item);
  while (list.children.length > 50) list.lastChild.remove();
}

function note(text) {
  const list = $('#events');
  list.querySelector('.muted')?.remove();
  const item = document.createElement('li');
  item.textContent = text;
  list.prepend(item);
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

async function sha256(bytes) {
  if (!window.crypto?.subtle) return '—';
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

function reportState(doc) {
  desktop.docState({hasDoc: true, name: doc.name, token: doc.token});
}

async function addDocument(name, bytes, token) {
  const row = $('#docs tbody').insertRow();
  const doc = {name, bytes, token, row};
  docs.push(doc);
  cell(row, name);
  cell(row, bytes.byteLength.toLocaleString('ko-KR'), 'num');
  const hash = cell(row, '계산 중…', 'hash');
  $('#docs').hidden = false;
  $('#no-docs').hidden = true;
  reportState(doc);
  log(`문서 받음: ${name}`);
  hash.textContent = await sha256(bytes);
}

const lastDoc = () => docs[docs.length - 1];

const actions = {
  async version() {
    log(`앱 버전: ${(await desktop.appVersion()) ?? '알 수 없음'}`);
  },
  'lang-ko'() {
    desktop.setLanguage('ko');
    log('언어: 한국어');
  },
  'lang-en'() {
    desktop.setLanguage('en');
    log('언어: English');
  },
  async print() {
    try {
      const r = await desktop.print();
      log(r.ok ? '인쇄 완료' : `인쇄 안 함 (${r.reason || '이유 없음'})`);
    } catch (e) {
      log(`인쇄 실패: ${e}`);
    }
  },
  async pick() {
    const r = await desktop.pickFile();
    if (r.ok) {
      await addDocument(r.name, r.bytes, r.token);
    } else {
      log(`파일 열기: ${r.reason}`);
    }
  },
  async 'pick-many'() {
    const r = await desktop.pickFiles();
    log(r.ok ? `여러 파일 열기: 열림 ${r.opened}, 이미 열림 ${r.focused}, 실패 ${r.failed}` :
               `여러 파일 열기: ${r.reason}`);
  },
  async save() {
    const doc = lastDoc();
    if (!doc) return log('저장할 문서가 없습니다.');
    const r = await desktop.saveFile(doc.token, doc.bytes, doc.name);
    log(r.ok ? `저장됨: ${r.name}` : `저장 실패: ${r.reason}`);
  },
  async 'save-as'() {
    const doc = lastDoc();
    if (!doc) return log('저장할 문서가 없습니다.');
    const r = await desktop.saveAs(doc.bytes, doc.name, doc.token);
    if (!r.ok) return log(`다른 이름으로 저장 실패: ${r.reason}`);
    doc.name = r.name;
    doc.token = r.token;
    doc.row.cells[0].textContent = r.name;
    reportState(doc);
    log(`다른 이름으로 저장됨: ${r.name}`);
  },
};

function start() {
  if (!desktop) {
    $('#status').textContent = 'no bridge';
    $('#status').classList.add('off');
    for (const b of document.querySelectorAll('.buttons button, .buttons input')) b.disabled = true;
    log('no bridge: 셸 밖에서 열린 페이지입니다.');
    return;
  }

  desktop.onOpenFile((e) => addDocument(e.name, e.bytes, e.token));
  desktop.onWhatsNew(
      (e) => note(e.all ? '새 소식: 전체 보기' : `새 소식: ${e.since} 이후 바뀐 점`));
  desktop.onUpdate((e) => {
    const parts =
        [`업데이트 ${e.phase}`, e.version, e.percent ? `${Math.round(e.percent)}%` : '', e.message];
    note(parts.filter(Boolean).join(' · '));
  });

  $('.buttons').addEventListener('click', (ev) => {
    const action = actions[ev.target.closest('button')?.dataset.action];
    if (action) action();
  });

  // Registered only once asked for: until then the shell closes without asking.
  let guarded = false;
  $('#close-guard').addEventListener('change', (ev) => {
    log(ev.target.checked ? '닫기 전에 묻기: 켬' : '닫기 전에 묻기: 끔');
    if (guarded) return;
    guarded = true;
    desktop.onCloseRequest(
        () => !$('#close-guard').checked ||
            confirm('저장하지 않은 내용이 있을 수 있습니다. 닫을까요?'));
  });

  desktop.appVersion().then((v) => {
    $('#status').textContent = v ? `${desktop.shell} · ${v}` : desktop.shell;
  });
}

start();
