// What the client pages share: markup built from API values (always
// escaped, names always percent-encoded in paths), links to a client's and
// a network's pages, the texts of the client tables and the form rows of
// the add page and the editor. Loaded before each client page's own script.
var ClientPages = (function () {
  'use strict';

  var text = ConsoleMarkup.text;
  var esc = ConsoleMarkup.esc;
  var segment = ConsoleMarkup.segment;
  var clientPage = ConsoleMarkup.clientPage;
  var networkPage = ConsoleMarkup.networkPage;

  function clientApi(name) {
    return '/api/v1/client/' + segment(name);
  }

  function link(url, label, bold) {
    return '<a href="' + esc(url) + '" class="' + (bold ? 'fw-bold ' : '') + 'text-decoration-none">' + esc(label) + '</a>';
  }

  // "0" and empty mean no limit.
  function limit(mbit) {
    var value = text(mbit);
    return value === '' || value === '0' ? '\u221e' : esc(value) + 'M';
  }

  // Markup: the values are escaped.
  function bandwidth(download, upload) {
    return limit(download) + ' / ' + limit(upload);
  }

  function addresses(ipv4, ipv6) {
    var markup = esc(ipv4);
    if (text(ipv6) !== '') markup += '<br><small class="text-muted">' + esc(ipv6) + '</small>';
    return markup;
  }

  function onOff(flag) {
    return flag ? renderBadge('ON', 'success') : renderBadge('OFF', 'secondary');
  }

  // A labelled form row; values go in with .val() and .text(), never as
  // markup.
  function field(label, $input) {
    var id = 'client_' + $input.attr('name');
    $input.attr('id', id);
    return $('<div class="mb-3">').append($('<label class="form-label">').attr('for', id).text(label), $input);
  }

  function textInput(name, value) {
    return $('<input type="text" class="form-control" autocomplete="off">').attr('name', name).val(text(value));
  }

  function plainField(label, value) {
    return $('<div class="mb-3">').append($('<label class="form-label">').text(label),
      $('<div class="form-control-plaintext">').text(text(value) || '\u00a0'));
  }

  // The password field with its key button, which puts a new password of
  // 12 characters in.
  function passwordField(value) {
    var $password = textInput('password', value);
    var $row = field('Password', $password);
    $password.wrap('<div class="input-group"></div>').after(
      $('<button type="button" class="btn btn-outline-secondary" title="Generate password"><i class="bi bi-key" aria-hidden="true"></i></button>')
        .on('click', function () { $password.val(generatePassword(12)); }));
    return $row;
  }

  function statusField(value) {
    var $status = $('<select class="form-select">').attr('name', 'status').append(
      $('<option value="enable">').text('Enable'),
      $('<option value="disable">').text('Disable'));
    $status.val(value === 'disable' ? 'disable' : 'enable');
    return field('Status', $status);
  }

  // A muted line saying that there is nothing to show, or why not.
  function mutedText(message) {
    return $('<p class="text-muted mb-0">').text(message);
  }

  return {
    text: text,
    esc: esc,
    segment: segment,
    clientPage: clientPage,
    clientApi: clientApi,
    networkPage: networkPage,
    link: link,
    bandwidth: bandwidth,
    addresses: addresses,
    onOff: onOff,
    field: field,
    textInput: textInput,
    plainField: plainField,
    passwordField: passwordField,
    statusField: statusField,
    mutedText: mutedText
  };
})();
