// Builds DOM elements; the screens keep them and update them in place when their state changes.

// `attrs` keys: "class", "text", "on" ({event: handler}) and plain attributes.
export function element(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (key === 'class') {
      node.className = value;
    } else if (key === 'text') {
      node.textContent = value;
    } else if (key === 'on') {
      for (const [event, handler] of Object.entries(value))
        node.addEventListener(event, handler);
    } else {
      node.setAttribute(key, value);
    }
  }
  node.append(...children);
  return node;
}

// Keeps `node` inside `parent` before `before` (or last) while `present`, out of it otherwise.
export function place(node, present, parent, before = null) {
  if (!present) {
    node.remove();
  } else if (node.parentNode !== parent || node.nextSibling !== before) {
    parent.insertBefore(node, before);
  }
}
