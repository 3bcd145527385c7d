// The one topic picker. A fill binds its own span and select when it starts; a late `topics`
// answer whose select has left the document, or whose fill is no longer the newest for that select,
// is dropped, so a slow answer for one meeting never wires its handler onto another's picker.

const topicPicker = {
  fills: latest(),         // per select: only the newest fill applies
  drawn: new WeakMap(),    // per select: what it was last filled from, with its choices
};

// A picker's elements: the pill `id` with its span `id-name` and its select `id-sel`.
function topicPick(id) {
  const pick = el('label', 'topic-pick');
  pick.id = id;
  const name = el('span');
  name.id = id + '-name';
  const sel = el('select');
  sel.id = id + '-sel';
  pick.append(name, sel);
  return pick;
}

// The follow-up panel refills its picker every 20 s: a fill equal to what the select was last filled
// from only puts the selection back and binds the newest handler.
function fillTopic(current, nameId, selId, meetingId, after) {
  const nameEl = $(nameId);
  const sel = $(selId);
  if (!nameEl || !sel) return;
  const label = current ? t('topic', current.name ?? '') : t('topic_none');
  if (nameEl.textContent !== label) nameEl.textContent = label;
  const fill = topicPicker.fills.take(sel);
  invoke('topics').catch(() => []).then((answer) => {
    if (!sel.isConnected || !fill.current()) return;
    const key = JSON.stringify([texts.lang, current ? current.id ?? null : false, listOf(answer)]);
    const drawn = topicPicker.drawn.get(sel);
    if (drawn && drawn.key === key && sel.options.length === drawn.selected.length) {
      const at = drawn.selected.indexOf(true);
      if (sel.selectedIndex !== at) sel.selectedIndex = at;
      sel.onchange = () => changeTopic(drawn.choices.get(sel.selectedOptions[0]), meetingId, after);
      return;
    }
    const choices = new Map();
    sel.replaceChildren();
    const add = (value, text, selected, choice) => {
      const o = el('option', '', text);
      o.value = value;
      o.selected = selected;
      choices.set(o, choice);
      sel.append(o);
    };
    for (const tp of listOf(answer)) {
      if (!tp || typeof tp !== 'object') continue;
      add(String(tp.id), tp.name ?? '', !!current && current.id === tp.id, { id: tp.id });
    }
    add('__new', t('topic_new'), false, { make: true });
    add('__none', t('topic_clear'), !current, { clear: true });
    topicPicker.drawn.set(sel, { key, choices, selected: [...sel.options].map((o) => o.selected) });
    // Choices are read from the option itself, so a topic whose id is "__new" stays a topic.
    sel.onchange = () => changeTopic(choices.get(sel.selectedOptions[0]), meetingId, after);
  });
}

// A picker back as it stands at load: no topic named, no choices, and a fill still on its way dropped
// (the follow-up panel's pickers stay in the document, so a late answer would otherwise land in them).
function clearTopic(nameId, selId) {
  const nameEl = $(nameId);
  const sel = $(selId);
  if (!nameEl || !sel) return;
  topicPicker.fills.drop(sel);
  topicPicker.drawn.delete(sel);
  sel.onchange = null;
  sel.replaceChildren();
  setText(nameEl, t('topic_none'));
}

async function changeTopic(choice, meetingId, after) {
  let args = null;
  if (choice && choice.make) {
    const name = prompt(t('topic_prompt'));
    if (name) args = { seriesId: null, newName: name, meetingId };
  } else if (choice && choice.clear) {
    args = { seriesId: null, newName: null, meetingId };
  } else if (choice) {
    args = { seriesId: String(choice.id), newName: null, meetingId };
  }
  if (args) {
    try {
      await invoke('set_topic', args);
    } catch (e) {
      err(e);
    }
  }
  if (after) after();
}
