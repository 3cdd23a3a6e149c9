// The One-Time Links page: the public page's general settings with the
// design picker, the open links with a delete button each, and one form per
// protocol section of the public page. Everything is read and changed
// through /api/v1/otl; links are made from the client editor, not here.
//
// The tabs are plain Bootstrap tabs; the open one is kept in the address's
// fragment (#tabSettings, #tabLinks, ...) so that a reload returns to it.
(function () {
  'use strict';

  var M = ConsoleMarkup;
  var API = '/api/v1/otl';
  var TABS = ['#tabSettings', '#tabLinks', '#tabWireguard', '#tabOpenvpn', '#tabIkev2'];
  var LOADING = '<span class="spinner-border spinner-border-sm" role="status"></span> Loading...';

  var DESIGNS = [
    { value: '1', name: 'Clean Blue', page: '#f0f4f8', header: 'linear-gradient(90deg,#2563eb,#1d4ed8)',
      bar: '#fff', border: '#e2e8f0' },
    { value: '2', name: 'Dark Pro', page: '#0f172a', header: 'linear-gradient(90deg,#1e293b,#334155)',
      bar: '#1e293b', border: '#334155' },
    { value: '3', name: 'Gradient Glass', page: 'linear-gradient(135deg,#6366f1,#ec4899)',
      header: 'linear-gradient(90deg,#6366f1,#a855f7,#ec4899)', bar: 'rgba(255,255,255,.3)', border: 'transparent' },
    { value: '4', name: 'Warm Sunset', page: '#fffbf5', header: 'linear-gradient(90deg,#f97316,#ef4444)',
      bar: '#fff', border: '#e2e8f0' }
  ];

  var DOWNLOAD_LABELS = [
    ['download_config_button_label', 'Download Config Button Label'],
    ['download_certificate_button_label', 'Download Certificate Button Label'],
    ['download_profile_button_label', 'Download Profile Button Label']
  ];

  // ---- Small builders ---------------------------------------------------

  // The three section forms hold fields of the same names, so the label
  // ties to its control by an id of its own.
  var fieldCount = 0;

  function field(label, $control, help, width) {
    var id = 'otlField' + (++fieldCount);
    var $box = $('<div class="mb-3">').addClass(width || 'col-12');
    $box.append($('<label class="form-label">').attr('for', id).text(label), $control.attr('id', id));
    if (help) {
      $box.append($('<div class="form-text">').attr('id', id + 'Help').text(help));
      $control.attr('aria-describedby', id + 'Help');
    }
    return $box;
  }

  function textInput(name, value, extraClass) {
    return $('<input type="text" class="form-control">').addClass(extraClass || '').attr('name', name).val(M.text(value));
  }

  function textArea(name, value, rows, placeholder, extraClass) {
    return $('<textarea class="form-control">').addClass(extraClass || '').attr({ name: name, rows: rows, placeholder: placeholder })
      .val(M.text(value));
  }

  function yesNo(name, on) {
    var $select = $('<select class="form-select">').attr('name', name);
    $select.append($('<option value="true">').text('Yes'), $('<option value="false">').text('No'));
    return $select.val(on ? 'true' : 'false');
  }

  function cardButtons(saveId, resetId) {
    return $('<div>').append(
      $('<button type="button" class="btn btn-sm btn-outline-success btn-outline-2x btn-icon-only" title="Save">')
        .attr('id', saveId).html('<i class="bi bi-check-lg" aria-hidden="true"></i>'), ' ',
      $('<button type="button" class="btn btn-sm btn-outline-warning btn-outline-2x btn-icon-only" title="Reset to defaults">')
        .attr('id', resetId).html('<i class="bi bi-arrow-counterclockwise" aria-hidden="true"></i>'));
  }

  // ---- General settings -------------------------------------------------

  // The picker is a radio group: one Tab stop (the picked card), the arrow
  // keys move the pick round the cards, Home and End to the first and last.
  function designPicker(current) {
    var $row = $('<div class="row g-2 mb-3" id="otlDesigns" role="radiogroup" aria-labelledby="otlDesignLabel">');
    DESIGNS.forEach(function (design) {
      var $preview = $('<div class="rounded p-1" style="height:80px" aria-hidden="true">').css('background', design.page);
      $preview.append($('<div class="rounded mb-1" style="height:18px">').css('background', design.header));
      [0, 1].forEach(function () {
        $preview.append($('<div class="rounded mb-1" style="height:20px">').css({
          background: design.bar, border: '1px solid ' + design.border
        }));
      });
      var $card = $('<div class="card otl-design" role="radio">').attr('data-design', design.value)
        .append($('<div class="card-body p-2">').append($preview, $('<div class="small text-center mt-1">').text(design.name)));
      $row.append($('<div class="col-6 col-lg-3">').append($card));
    });
    markDesign($row, current);
    return $row;
  }

  function markDesign($picker, value) {
    $picker.find('.otl-design').each(function () {
      var on = this.getAttribute('data-design') === value;
      $(this).toggleClass('border-primary shadow', on).toggleClass('border-light-subtle', !on)
        .attr({ 'aria-checked': on ? 'true' : 'false', tabindex: on ? '0' : '-1' });
    });
  }

  function pickDesign(card) {
    var value = card.getAttribute('data-design');
    $('#otlSettingsForm [name="design"]').val(value);
    markDesign($('#otlDesigns'), value);
  }

  // The card a key moves the pick to from `card`, or none for other keys.
  function designAfterKey(card, key) {
    var cards = $('#otlDesigns .otl-design').get();
    var at = cards.indexOf(card);
    var step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[key];
    if (step) return cards[(at + step + cards.length) % cards.length];
    if (key === 'Home') return cards[0];
    if (key === 'End') return cards[cards.length - 1];
    if (key === ' ' || key === 'Enter') return card;
    return null;
  }

  function drawSettings(conf) {
    var $form = $('<form id="otlSettingsForm" novalidate>');
    var $lifetime = $('<input type="number" class="form-control" name="lifetime" min="1" max="364">').val(M.text(conf.lifetime));
    $form.append($('<div class="row">').append(
      field('Lifetime (days)', $lifetime, 'How many days the link stays valid before expiring', 'col-md-6'),
      field('Page Title', textInput('title', conf.title), null, 'col-md-6')));
    var design = conf.design || '1';
    $form.append($('<div class="form-label" id="otlDesignLabel">').text('Design Theme'),
      $('<input type="hidden" name="design">').val(design), designPicker(design));
    $form.append($('<h6 class="mt-3">').text('Custom Content'));
    $form.append(field('Custom CSS', textArea('css', conf.css, 4, 'Additional CSS styles', 'font-monospace'),
      'Extra CSS applied after the design theme'));
    $form.append($('<div class="row">').append(
      field('Before Body (HTML)', textArea('before_body', conf.before_body, 3, 'Company name, logo, custom header...'),
        'Shown above the VPN sections', 'col-md-6'),
      field('After Body (HTML)', textArea('after_body', conf.after_body, 3, 'Footer links, contact info...'),
        'Shown below the VPN sections', 'col-md-6')));
    $form.append(field('Not Relevant Page (HTML)',
      textArea('not_relevant', conf.not_relevant, 3, 'Custom text for expired links page...'),
      'Extra content on the "Link Expired" page'));
    $('#otlSettingsBody').empty().append($form);
  }

  function loadSettings() {
    ZOVajax(API + '/config', 'GET').then(drawSettings, function () {});
  }

  function saveSettings() {
    submitForm('#otlSettingsForm', API + '/config', 'PUT', this).then(function () {
      alert_success('Saved', 'OTL settings updated');
    }, function () {});
  }

  function resetSettings() {
    var btn = this;
    confirmAction('Reset', 'Reset OTL settings to defaults?', function () {
      ZOVajax(API + '/config/default', 'PUT', {}, btn).then(function () {
        alert_success('Reset', 'Settings restored to defaults');
        loadSettings();
      }, function () {});
    }, 'Reset', 'btn-outline-warning');
  }

  // ---- Active links -----------------------------------------------------

  function todayUTC() {
    return new Date().toISOString().slice(0, 10);
  }

  // Links whose expiry day has come are left out: the server keeps them
  // only until its hourly sweep, and they no longer open.
  function openLinks(answer) {
    if (!answer || answer.success !== true) return [];
    var today = todayUTC();
    return Object.keys(answer.data || {}).map(function (key) {
      var link = answer.data[key];
      return { key: key, account: link.account, created_data: link.created_data, lifetime: link.lifetime };
    }).filter(function (link) {
      return !link.lifetime || link.lifetime > today;
    });
  }

  function initLinksTable() {
    initDataTable('otlLinksTable', {
      ajax: { url: API + '/list', dataSrc: openLinks },
      columns: [
        { data: 'account', className: 'zov-wrap-anywhere', render: function (v) { return M.esc(v); } },
        { data: 'created_data', render: function (v) { return M.esc(v); } },
        { data: 'lifetime', render: function (v) { return M.esc(v); } },
        { data: 'key', render: function (v) {
          return '<span class="small font-monospace">' + M.esc(M.text(v).slice(0, 16)) + '...</span>';
        } },
        { data: null, orderable: false, className: 'text-end', render: function (row) {
          return renderDeleteButton(API + '/list/' + M.segment(row.key), row.account);
        } }
      ]
    });
  }

  // ---- Protocol sections ------------------------------------------------

  function sectionUrl(word) { return API + '/config_' + word; }

  function sectionForm(word, conf) {
    var $form = $('<form novalidate>').attr('id', 'otlSectionForm-' + word);
    $form.append($('<div class="row">').append(field('Enable', yesNo('enable', conf.enable), null, 'col-md-4')));
    DOWNLOAD_LABELS.forEach(function (entry) {
      if (!(entry[0] in conf)) return;
      $form.append(field(entry[1], textInput(entry[0], conf[entry[0]])));
    });
    if ('enable_config_qr' in conf) {
      $form.append($('<div class="row">').append(
        field('Show QR Code', yesNo('enable_config_qr', conf.enable_config_qr), null, 'col-md-6'),
        field('Show Config Text', yesNo('enable_config_text', conf.enable_config_text), null, 'col-md-6')));
    }
    $form.append($('<h6 class="mt-3">').text('Custom Buttons'));
    for (var n = 1; n <= 6; n++) {
      $form.append($('<div class="row g-2 mb-2">').append(
        $('<div class="col-md-5">').append(textInput('button' + n + '_label', conf['button' + n + '_label'], 'form-control-sm')
          .attr('placeholder', 'Button ' + n + ' Label')),
        $('<div class="col-md-7">').append(textInput('button' + n + '_link', conf['button' + n + '_link'], 'form-control-sm')
          .attr('placeholder', 'Button ' + n + ' URL'))));
    }
    return $form;
  }

  function drawSectionCard($pane) {
    var word = $pane.attr('data-otl-section');
    var $header = $('<div class="card-header d-flex justify-content-between align-items-center">')
      .append($('<span>').text($pane.attr('data-otl-title')), cardButtons('otlSave-' + word, 'otlReset-' + word));
    $pane.append($('<div class="card">').append($header, $('<div class="card-body">').attr('id', 'otlSectionBody-' + word).html(LOADING)));
  }

  function loadSection(word) {
    ZOVajax(sectionUrl(word), 'GET').then(function (conf) {
      $('#otlSectionBody-' + word).empty().append(sectionForm(word, conf));
    }, function () {});
  }

  function capitalised(word) { return word.charAt(0).toUpperCase() + word.slice(1); }

  function saveSection(word, btn) {
    submitForm('#otlSectionForm-' + word, sectionUrl(word), 'PUT', btn).then(function () {
      alert_success('Saved', capitalised(word) + ' OTL config updated');
    }, function () {});
  }

  function resetSection(word, btn) {
    confirmAction('Reset', 'Reset ' + word + ' OTL config to defaults?', function () {
      ZOVajax(sectionUrl(word) + '/default', 'PUT', {}, btn).then(function () {
        alert_success('Reset', 'Config restored to defaults');
        loadSection(word);
      }, function () {});
    }, 'Reset', 'btn-outline-warning');
  }

  // ---- Start ------------------------------------------------------------

  function openTabOfAddress() {
    var hash = window.location.hash;
    if (TABS.indexOf(hash) < 0) return;
    var button = document.querySelector('#otlTabs [data-bs-target="' + hash + '"]');
    if (button) bootstrap.Tab.getOrCreateInstance(button).show();
  }

  $(function () {
    openTabOfAddress();
    $('#otlTabs [data-bs-toggle="tab"]').on('shown.bs.tab', function () {
      history.replaceState(null, '', this.getAttribute('data-bs-target'));
      // A table drawn in a hidden tab had no width to fold its columns to.
      $.fn.dataTable.tables({ visible: true, api: true }).columns.adjust().responsive.recalc();
    });
    $('#otlSettingsSave').on('click', saveSettings);
    $('#otlSettingsReset').on('click', resetSettings);
    $('#otlSettingsBody').on('click', '.otl-design', function () { pickDesign(this); });
    $('#otlSettingsBody').on('keydown', '.otl-design', function (event) {
      var card = designAfterKey(this, event.key);
      if (!card) return;
      event.preventDefault();
      pickDesign(card);
      card.focus();
    });
    loadSettings();
    initLinksTable();
    $('[data-otl-section]').each(function () {
      var $pane = $(this);
      var word = $pane.attr('data-otl-section');
      drawSectionCard($pane);
      $pane.on('click', '#otlSave-' + word, function () { saveSection(word, this); });
      $pane.on('click', '#otlReset-' + word, function () { resetSection(word, this); });
      loadSection(word);
    });
  });
})();
