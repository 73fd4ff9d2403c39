(function () {
  'use strict';
  var api = window.__VEMLAR__;
  if (!api || api.opener) return;
  function openUrl(url, openWith) {
    var args = { url: String(url) };
    if (openWith !== undefined) args['with'] = openWith;
    return api.invoke('plugin:opener|open_url', args);
  }
  function revealItemInDir(path) {
    return api.invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] });
  }
  Object.defineProperty(api, 'opener', {
    value: Object.freeze({ openUrl: openUrl, revealItemInDir: revealItemInDir }), enumerable: true
  });

  // Only the top frame reaches the application through the page API; the web
  // view hands a frame's link clicks to the opener itself.
  if (window !== window.top) return;
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  // On the window, bubbling: the page's own handlers have had their turn.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var start = e.target && e.target.nodeType === 1 ? e.target : e.target && e.target.parentElement;
    var link = start && start.closest ? start.closest('a[href]') : null;
    if (!link) return;
    var target = String(link.getAttribute('target') || '').toLowerCase();
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    var href = typeof link.href === 'string' ? link.href : link.getAttribute('href');
    var url;
    try { url = new URL(href, document.baseURI); } catch (error) { return; }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    openUrl(url.href).catch(function (error) { console.error(error); });
  });
})();
