#include "web/controllers_web/otl_page.h"

#include <cstring>  // ahead of ctemplate's headers, which use strlen without it
#include <memory>
#include <string>

#include <ctemplate/template_dictionary.h>

#include "base/encoding.h"
#include "corvatel/otl/otl_page.h"
#include "web/templates.h"

namespace corvatel::web {

namespace {

constexpr size_t kNonceBytes = 18;
// The type a download is saved with. The strongSwan app takes a profile
// opened from a phone's downloads only under its own type.
constexpr const char* kTextType = "application/txt";
constexpr const char* kStrongSwanProfileType = "application/vnd.strongswan.profile";

// The page's own script is its only one; the QR code is a data: image and
// operator fragments may show pictures from anywhere, but nothing they hold
// may run, load a frame, post a form or move the page's base.
// `scripts` is the script-src source list.
std::string PagePolicy(const std::string& scripts) {
  return "default-src 'none'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src * data:; font-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

void FillSettings(ctemplate::TemplateDictionary& data, const OtlConf& settings) {
  data.SetValue("Title", settings.Title);
  data.SetValue("Design", settings.Design);
  data.SetValueAndShowSection("CSS", settings.Css, "CSS");
}

void AddLinkButtons(ctemplate::TemplateDictionary& section, const OtlLinkButtons& buttons) {
  ctemplate::TemplateDictionary* block = nullptr;
  for (const auto& slot : buttons.Slots()) {
    if (slot.label.empty()) continue;
    if (block == nullptr) block = section.AddSectionDictionary("LinkButtons");
    ctemplate::TemplateDictionary* button = block->AddSectionDictionary("Button");
    button->SetValue("label", slot.label);
    // A stored link that is no web address (written to the file by hand)
    // leaves its button without a target.
    button->SetValue("link", IsOtlButtonLink(slot.link) ? slot.link : "");
  }
}

struct Download {
  const char* section;  // the template's section name
  const std::string& label;
  const std::string& text;
  const std::string& file;
  const char* type;
};

void AddDownload(ctemplate::TemplateDictionary& section, const Download& download) {
  if (download.label.empty()) return;
  ctemplate::TemplateDictionary* button = section.AddSectionDictionary(download.section);
  button->SetValue("label", download.label);
  button->SetValue("text", download.text);
  button->SetValue("file", download.file);
  button->SetValue("type", download.type);
}

void AddWireGuard(ctemplate::TemplateDictionary& data, const OtlPage& page) {
  ctemplate::TemplateDictionary* section = data.AddIncludeDictionary("OTL_WIREGUARD");
  section->SetFilename("OtlWireGuard");
  const OtlWireGuardConf& conf = page.WireGuardSection;
  // The Base64 text is the program's own (A-Z, a-z, 0-9, "+", "/", "="):
  // it cannot leave the image's attribute. A configuration too long for a
  // QR code has no image, rather than an empty one.
  if (conf.EnableConfigQR && !page.WireGuardConfigQR.empty()) section->ShowSection("QR");
  section->SetValue("WireGuardConfigQR", page.WireGuardConfigQR);
  AddDownload(*section, {"Download", conf.DownloadConfigButtonLabel, page.WireGuardConfigText, "wg0.conf", kTextType});
  if (conf.EnableConfigText) section->ShowSection("Text");
  section->SetValue("WireGuardConfigText", page.WireGuardConfigText);
  AddLinkButtons(*section, conf);
}

void AddOpenVPN(ctemplate::TemplateDictionary& data, const OtlPage& page) {
  ctemplate::TemplateDictionary* section = data.AddIncludeDictionary("OTL_OPENVPN");
  section->SetFilename("OtlOpenVPN");
  section->SetValue("OpenVPNUsername", page.OpenVPNUsername);
  section->SetValue("OpenVPNPassword", page.OpenVPNPassword);
  AddDownload(*section, {"Download", page.OpenVPNSection.DownloadConfigButtonLabel, page.OpenVPNProfile, "client.ovpn",
                         kTextType});
  AddLinkButtons(*section, page.OpenVPNSection);
}

void AddIKEv2(ctemplate::TemplateDictionary& data, const OtlPage& page) {
  ctemplate::TemplateDictionary* section = data.AddIncludeDictionary("OTL_IKEV2");
  section->SetFilename("OtlIKEv2");
  section->SetValue("Ikev2ServerDomain", page.Ikev2ServerDomain);
  section->SetValue("Ikev2Username", page.Ikev2Username);
  section->SetValue("Ikev2Password", page.Ikev2Password);
  AddDownload(*section, {"DownloadCertificate", page.IKEv2Section.DownloadCertificateButtonLabel, page.Ikev2CaCert,
                         page.Ikev2CertificateName, kTextType});
  AddDownload(*section, {"DownloadProfile", page.IKEv2Section.DownloadProfileButtonLabel, page.Ikev2Profile,
                         page.Ikev2ProfileName, kStrongSwanProfileType});
  AddLinkButtons(*section, page.IKEv2Section);
}

std::string RenderProfilesPage(const OtlPage& page, const std::string& nonce) {
  ctemplate::TemplateDictionary data("otl");
  FillSettings(data, page.Settings);
  data.SetValueAndShowSection("BeforeBody", page.Settings.BeforeBody, "BeforeBody");
  data.SetValueAndShowSection("AfterBody", page.Settings.AfterBody, "AfterBody");
  data.SetValue("nonce", nonce);
  if (page.ShowWireGuard()) AddWireGuard(data, page);
  if (page.ShowOpenVPN()) AddOpenVPN(data, page);
  if (page.ShowIKEv2()) AddIKEv2(data, page);
  return RenderTemplate("Otl", data);
}

std::string RenderNotRelevantPage(const OtlConf& settings) {
  ctemplate::TemplateDictionary data("otl");
  FillSettings(data, settings);
  data.SetValueAndShowSection("NotRelevant", settings.NotRelevant, "NotRelevant");
  return RenderTemplate("OtlNotRelevant", data);
}

void SetPageHeaders(Response& answer, const std::string& policy) {
  answer.SetHeader("Content-Security-Policy", policy);
  answer.SetHeader("Cache-Control", "no-store");
  answer.SetHeader("Referrer-Policy", "no-referrer");
  answer.SetHeader("X-Robots-Tag", "noindex, nofollow");
  answer.SetHeader("X-Content-Type-Options", "nosniff");
}

}  // namespace

void Otl(Context& c) {
  OtlPage page = OpenOtlPage(c.Param("key"));
  if (!page.Found()) {
    SetPageHeaders(c.response(), PagePolicy("'none'"));
    return c.Data(200, "text/html; charset=utf-8", RenderNotRelevantPage(page.Settings));
  }
  const std::string nonce = RandomLowerHex(kNonceBytes);
  std::string html = RenderProfilesPage(page, nonce);
  SetPageHeaders(c.response(), PagePolicy("'nonce-" + nonce + "'"));
  c.Data(200, "text/html; charset=utf-8", std::move(html));
  // Shared: the answer may be copied on its way out; the claim goes with
  // the last copy, giving the link back unless it was spent.
  std::shared_ptr<OltClaim> claim = std::move(page.Claim);
  c.response().on_sent = [claim](bool whole) {
    if (whole) claim->Spend();
  };
}

}  // namespace corvatel::web
