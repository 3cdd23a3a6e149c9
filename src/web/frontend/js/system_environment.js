// The check of the host packages the panel needs: counts, the one command
// that installs the missing required packages, and a table per category.
$(function () {
  'use strict';
  var esc = ConsoleMarkup.esc;
  var text = ConsoleMarkup.text;
  var CATEGORY_ICONS = {
    'VPN Protocols': 'bi-shield-lock',
    'Network & Firewall': 'bi-diagram-3',
    'DNS': 'bi-globe',
    'Monitoring': 'bi-graph-up',
    'Security': 'bi-key',
    'System Utilities': 'bi-terminal',
    'Network Configuration': 'bi-ethernet'
  };

  function copy(value) {
    copyText(value).then(function () {
      alert_success('Copied', 'Command copied to clipboard');
    }, function () {});
  }

  // The icons and the dash show the state to the eye; the words say it to a
  // screen reader.
  function statusCell(pkg) {
    var said = function (words) { return '<span class="visually-hidden">' + words + '</span>'; };
    if (pkg.installed) return '<i class="bi bi-check-circle-fill text-success" aria-hidden="true"></i>' + said('Installed');
    if (pkg.required) return '<i class="bi bi-x-circle-fill text-danger" aria-hidden="true"></i>' + said('Missing');
    return '<span class="text-muted" aria-hidden="true">\u2014</span>' + said('Not installed');
  }

  function packageRow(pkg) {
    var missingRequired = !pkg.installed && pkg.required;
    var copyButton = pkg.installed ? '' :
      '<button type="button" class="btn btn-sm btn-outline-secondary btn-icon-only" title="Copy install command"' +
      ' aria-label="' + esc('Copy install command for ' + text(pkg.name)) + '" data-install-cmd="' + esc(pkg.install_cmd) + '"><i class="bi bi-clipboard" aria-hidden="true"></i></button>';
    return '<tr' + (missingRequired ? ' class="table-danger"' : '') + '>' +
      '<td>' + statusCell(pkg) + '</td>' +
      '<td><code>' + esc(pkg.name) + '</code></td>' +
      '<td>' + esc(pkg.description) + '</td>' +
      '<td>' + (pkg.version ? esc(pkg.version) : '<span class="text-muted">-</span>') + '</td>' +
      '<td>' + (pkg.required ? '<span class="badge bg-primary">Required</span>' :
        '<span class="badge bg-secondary">Optional</span>') + '</td>' +
      '<td>' + copyButton + '</td></tr>';
  }

  // Categories in the order in which they first occur, packages in list order.
  function byCategory(packages) {
    var order = [];
    var members = {};
    packages.forEach(function (pkg) {
      var category = text(pkg.category);
      if (!members[category]) {
        members[category] = [];
        order.push(category);
      }
      members[category].push(pkg);
    });
    return order.map(function (category) { return { category: category, packages: members[category] }; });
  }

  // A table wider than a phone scrolls in its card and takes focus, so that
  // a keyboard can scroll it.
  function categoryCard(group) {
    var icon = CATEGORY_ICONS[group.category] || 'bi-box';
    return '<div class="card"><div class="card-header"><i class="bi ' + icon + '" aria-hidden="true"></i> ' + esc(group.category) + '</div>' +
      '<div class="card-body"><div class="table-responsive mb-0" tabindex="0" aria-label="' + esc(group.category) + '"><table class="table table-sm align-middle mb-0">' +
      '<thead><tr><th>Status</th><th>Package</th><th>Description</th><th>Version</th><th>Required</th><th></th></tr></thead>' +
      '<tbody>' + group.packages.map(packageRow).join('') + '</tbody></table></div></div></div>';
  }

  function show(check) {
    var missing = Number(check.missing_count) || 0;
    $('#installedCount').text(text(check.installed_count));
    $('#missingCount').text(String(missing)).toggleClass('text-danger', missing > 0).toggleClass('text-success', missing === 0);
    $('#totalCount').text(text(check.total_count));
    $('#installAllCmd').val(text(check.install_all_cmd));
    $('#installAllCard').toggleClass('d-none', !check.install_all_cmd);
    $('#packagesArea').html(byCategory(check.packages || []).map(categoryCard).join(''));
  }

  function load() {
    blockUI('packagesArea');
    ZOVajax('/api/v1/system/environment', 'GET', null, '#refreshBtn').then(function (check) {
      unblockUI('packagesArea');
      show(check || {});
    }, function () {
      unblockUI('packagesArea');
    });
  }

  $('#refreshBtn').on('click', load);
  $('#copyInstallAllBtn').on('click', function () { copy($('#installAllCmd').val()); });
  $('#packagesArea').on('click', '[data-install-cmd]', function () { copy(this.getAttribute('data-install-cmd')); });
  load();
});
