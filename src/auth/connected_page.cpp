/*
 * Builds the HTML page that tells a person the app is now connected to their Flickr account, and
 * keeps it for the life of the process. build_page joins fixed markup, the embedded mark and the
 * Flickr site's domain into one string; connected_page runs it on the first call and hands out the
 * same string afterwards. Nothing in the page depends on the session or on a request, which is
 * what makes sharing one copy possible.
 */
#include "auth/connected_page.hpp"

#include "flickr/hosts.hpp"

namespace tessary::auth {
namespace {

// The application's mark (data/icons/mark.svg) rendered at 78 x 78 pixels:
//   rsvg-convert -w 78 -h 78 data/icons/mark.svg | base64 -w0
constexpr const char* kMarkPng =
    "iVBORw0KGgoAAAANSUhEUgAAAE4AAABOCAYAAACOqiAdAAAABmJLR0QA/wD/"
    "AP+gvaeTAAAH3klEQVR4nO2cW2wU1xnHf2d2bK9Z7/"
    "qClzU2BAOmAgKVsKVyUUpLDK1KiQpRH6O+"
    "tIhWAVxEq6RS0vSC6EtUaEISpDZPbUib1L2oYCQwCErsJGpoqERwahtsLnGx8WV92V17dz2nD8HEeNfLzJwB22F+b3Mu3/"
    "f575mzZ853zggsUlpaWhxPal/"
    "XBOslrAC5GIQfmGXV1hQRBTkI4rKAiwaczfYYJzo6OrqtGBFmGxaXlG3QJD+"
    "UiG8AWZbDnd4kJNQhONh988YZMx3uKVwoNG+lITmEYL1yeDODMxpiV2fn9YuZGnky1IlgaN6zEv6IYJHDwU1nyiVs9/"
    "kD8ejQQONkjdLeceXl5d5ILHkE2HbfwpsJCGp9Xv2p9vb24dSqCZSXl3ujseQxCY8/"
    "mOimNxJO5eXqWyaKp01op0ViySOuaJ8hoDoSTf6eCTfZXWNcMFT2LIidDzSymYBgeZ4vfygS+WzMu6NiKDRvpQHn+"
    "fxNNRxBQDwptFW9N69dgnGPqiE5hCvapEjI1qTx0ti1BjA7VPb4QzRPs42A6uDc+"
    "evhtnAeqJnakGYO0pB7AERJSUlwVOqf4D6mphAQH85irpY09K/"
    "himYaCdk5CbFJ09yxzTJS8FVdwkonjRYaXgIy21TbBKN0eWIkMSz50HWdYHExWdnmHpSB/kHC/"
    "WFLPjIhMFbowEInjG0brqAmsorlydmW+"
    "vVpI7ztbeZF3weEtZGMbQvyC6ip2cW2J7eSH8i35KepqYlXXzvM0aPHLPVLixSLRDA0Lwrkqtj5xeA6vh/"
    "9olIsVzz9bC36Oze1aNr6UGgOf3rzTRaUL1Dy89vfvc7+/b9SsgFENBRF2zZcoSwawKLRfF7pr560/"
    "jcHDyqLBrD9e99l8+bNqmZmTXzJt0xNZJWqiTt8OV5GVSKUUl5ZVcnq1V9yzM/"
    "Op3+gakIoCVdoeC2PaffisXhZStna1Wsc9bFs2TLLY+RElISbbXiVnJu1WVhY4LifouIipf5KwgnzuR4LNtOUCef9aGp/"
    "umLvhxhXOJu4wtnEFc4mrnA2cYWziSucTVzhbKIkXFQknIpjnM1kSllsOOa4n1gs/SqMWZSE6/"
    "RE6bvHGppVPtZ7U8pamlsd9REOh+ns6lKyoSRcEoO3vc1KAYynW4txIudqSnn9qdP09fU55qe29i+"
    "Mjo4q2VAe4170fcAVT7+qGSSSHwf+SSTN4x+JDPHc8y8gpVT203aljZdePqRsx+PLC/"
    "xMxcCwGOWo9worksUsGA3YstGtxdiZf5pjOW2TtmlpaaG5pZW1a9eQm2tv7bWhoYHtO3bQ26t+94pgaJ76v/"
    "E2VYkQj8XLCEhzSZQEkv/"
    "qvZzIuZr2TkuHz5dHdfUGKioqyMrSTfUZHBii8d1GLlz4j6n2ZnBUuIcJdx5nE1c4m7jC2cTc6GqSyqpK1q5eQ57fZ6p9I"
    "pHkcutl6k+dJhIZMtUnKzuP0sUb8c9egsdjLvzEyBCd1xrp6Thvqr0ZHBGupCTEwQMHbKfw+"
    "vr6eO75F6irq8vY7pGlT1C1cR/ZudYTLSuBzmuNvH9sN7GhTltxjkf5V7Ugv4C//"
    "bVWOVkspeTpnbs5fvx42vpHlj7B2i2vgGLiZrCvjfo/bCE+PKBkRz0hXbPLkQy7EIJ9v/w5Pl9eSl1Wdh5VG/"
    "cpiwbgL1zIo+"
    "v2KNtREk7XdbY9uVU5iDGKioqort6QUl66eKOtx3MyFjz6bYSW6VDRvVESbk4wqJwRn8iSJUtSygLFX3DUR463gFxf6lYL"
    "KygJl5vr/EnLWWneQ/UspX1BadGz1GJ353E2cYWziSucTVzhbOIKZxNXOJu4wtnEFc4mSsI5kXUyY/"
    "O++LF4KGUiSsL19qYmj1Xp6Um1GY85l1MdYyTSo9RfSbhwf5impialACby3vvvpZR1Xpv0Kxa2CHd9RHxELResPMa9+"
    "tphVRN3aGho4MMPL6SU93Scd1S8S+++rGpCenx5gWdQOHbZ3NyCz+ejqrJSKZK2K21s37GDSCT9ZpjOq+cordhETm6hkp+"
    "P/3WY5vOvK9kAoh5fXmAnkLp6aIFz596hpaWVRQvLCQaDlvqGw2HeeOMIe/"
    "b+KGOGPRmPcPVSLR49h7yiRei6tTMW4a6P+Hf9T50QDaBbBEPzGoB1TliDT5fSA/"
    "l+U20T8QS3urtJJlO3dmVC03S8s4II3eSOgVi/8ph2F5JzuoCL0kHhwv1hR8+GpsMwkkSH/"
    "ndffWRCavKiZsDZKYtghiLgjJbtMU4Azm+t/PwyMqKLeq2jo6NbQuaEpst46gZu3Oj9dB4nODjFwcwcDHEAbk+Ab3/"
    "e8MwUhjNDkCdv3bp+Dsa9OWiIXbhj3aQIiBseuXvs+k5WNhIZ6PL5A3Fg45RENs2RUjzTc/"
    "OTf4xd35XOjg4NNPr8gRXA8gce2bRGvNXddX3v+JKJL/nS59WfknDqAUY1rZGI+nx/"
    "zneAuxYFU1ZH2tvbhwv83m8i+fMDi27aIt4q8OdsaW1tTTkFk2n7j5gzZ/"
    "5eKeR+HrKPVgmIG1L8pLvr+"
    "gEm3GljZNyyE4kMNHr9BbUCuVTwsHwLWJ40PPJb438I0mF6w1lw7vz10pB7NNgswdxXp2YOI0AdhvbrW7euvWOmg+"
    "WdemVlZbNHktomBF8RGCuQogLwA+Y2/k49EWAQSYvU5EUhtbMjWfLkwI0blhIo/"
    "wfY8XExD4aHqgAAAABJRU5ErkJggg==";

// The page is put together from three raw literals with two constants between them. The pieces
// meet in the middle of markup: the first ends inside the image's src attribute and the second
// opens with the quote that closes it, so neither can be edited without looking at the other. Both
// constants go in without HTML escaping and so must hold no quote, angle bracket or ampersand.
std::string build_page() {
  // The HTML delimiter lets the styles use quotes and brackets freely; only a closing bracket
  // followed by HTML and a quote would end the literal. The fonts come from Google Fonts, and each
  // family has fallbacks, so the page still reads properly offline. The check mark is drawn by
  // moving a dash: its two strokes measure about 6.4 and 13.4 units, 19.8 in all, so a dash and
  // offset of 30 hide it whole until the offset runs to 0. A longer path would need larger values
  // for both.
  std::string page = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tessary — Connected</title>
<link rel="preconnect" href="https://fonts.googleapis.com">
<link rel="preconnect" href="https://fonts.gstatic.com" crossorigin>
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Geist+Mono:wght@400;500&family=Hanken+Grotesk:wght@400;500;600;700&family=Instrument+Serif:ital@0;1&display=swap">
<style>
*, *::before, *::after { box-sizing: border-box; }
html, body { margin: 0; height: 100%; }
body {
  font-family: "Hanken Grotesk", -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif;
  color: #15171C;
}
.stage {
  min-height: 100vh;
  display: flex;
  align-items: center;
  justify-content: center;
  padding: 32px;
  background:
    radial-gradient(ellipse at 50% 0%, rgba(255,0,132,0.10), transparent 60%),
    radial-gradient(ellipse at 100% 100%, rgba(108,140,255,0.12), transparent 55%),
    #F4F5F8;
}
.column { max-width: 440px; width: 100%; display: flex; flex-direction: column; align-items: center; text-align: center; }
.brand { display: flex; align-items: center; gap: 9px; margin-bottom: 38px; animation: rise 0.5s ease-out both; }
.brand img { width: 26px; height: 26px; display: block; }
.brand span { font-size: 17px; font-weight: 700; color: #15171C; }
.disc {
  width: 78px; height: 78px; border-radius: 50%; background: #E7F7EF;
  display: flex; align-items: center; justify-content: center;
  animation: pop 0.5s ease-out both;
}
.disc path {
  fill: none; stroke: #10A05E; stroke-width: 2.6; stroke-linecap: round; stroke-linejoin: round;
  stroke-dasharray: 30; stroke-dashoffset: 30; animation: draw 0.4s ease-out 0.35s forwards;
}
h1 {
  font-family: "Instrument Serif", Georgia, serif; font-weight: 400; font-size: 44px; line-height: 1.05;
  color: #15171C; margin: 26px 0 0; animation: rise 0.5s ease-out 0.1s both;
}
p.text {
  font-size: 15.5px; line-height: 1.55; color: #5C636E; max-width: 380px; margin: 16px 0 0;
  animation: rise 0.5s ease-out 0.18s both;
}
.footer {
  margin-top: 30px; font-family: "Geist Mono", ui-monospace, Menlo, monospace; font-size: 12.5px; color: #9097A0;
  display: flex; align-items: center; gap: 8px; animation: rise 0.5s ease-out 0.26s both;
}
.dot { width: 7px; height: 7px; border-radius: 50%; background: #10A05E; display: inline-block; }
@keyframes rise { from { opacity: 0; transform: translateY(10px); } to { opacity: 1; transform: none; } }
@keyframes pop { 0% { transform: scale(0.6); opacity: 0; } 70% { transform: scale(1.08); opacity: 1; } 100% { transform: scale(1); } }
@keyframes draw { to { stroke-dashoffset: 0; } }
</style>
</head>
<body>
<main class="stage">
  <div class="column">
    <div class="brand"><img alt="" width="26" height="26" src="data:image/png;base64,)HTML";
  // The image travels inside the page as a data URI, so showing it takes no further request to
  // whatever serves the page. It is displayed at 26 by 26, a third of its rendered size, which
  // leaves three image pixels to each CSS pixel on dense screens.
  page += kMarkPng;
  page += R"HTML("><span>Tessary</span></div>
    <div class="disc"><svg width="34" height="34" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg></div>
    <h1>You're all set.</h1>
    <p class="text">Tessary is now connected to your Flickr account. You can close this tab and head back to the app — your photosets are waiting.</p>
    <div class="footer"><span class="dot"></span><span>Authorized via )HTML";
  // The domain comes from the shared host constants, so the footer names the same site as the rest
  // of the program and does not need its own edit if the constant changes.
  page += flickr::hosts::kSiteDomain;
  page += R"HTML(</span></div>
  </div>
</main>
</body>
</html>
)HTML";
  return page;
}

}  // namespace

// The reference stays valid until the program's statics are destroyed, so a caller may send from
// it without copying, but should not use it during static destruction.
const std::string& connected_page() {
  // A local static is initialized once even when several threads make the first call together; the
  // others wait until the page is built. If building throws, for want of memory, the next call
  // tries again.
  static const std::string page = build_page();
  return page;
}

}  // namespace tessary::auth
