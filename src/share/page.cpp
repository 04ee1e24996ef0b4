/*
 * Holds the guest's whole web page, with its styles, texts in four languages and script, as one
 * constant. On load the script asks /api/me and shows either the login form or the search view.
 * Each search takes a new counter value, and an answer whose value is no longer current is
 * dropped, so a slow old search cannot overwrite a newer one. A 401 leads back to the login, and a
 * 503 with the code "restarted" reloads the page. The keys in a result become the /t/, /m/ and /d/
 * addresses for thumbnail, playback and download.
 */
#include "share/page.hpp"

namespace tovimar::share {

namespace {

// Every text from the server or the library goes into the document as text
// (textContent, attributes set one by one); nothing is parsed as markup.
constexpr std::string_view page = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<meta name="referrer" content="no-referrer">
<title>Tovimar Share</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'%3E%3Crect width='64' height='64' rx='14' fill='%232997ff'/%3E%3Cpath d='M25 19l22 13-22 13z' fill='white'/%3E%3C/svg%3E">
<style>
:root{--bg:#131315;--panel:#1c1c1f;--panel2:#232327;--field:#1a1a1d;--text:#f5f5f7;--muted:#98989d;--faint:#636366;--accent:#2997ff;--err:#ff6961;--line:rgba(255,255,255,.09)}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font:14px -apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,sans-serif}
[hidden]{display:none!important}
input,button{font:inherit;color:inherit}
input{background:var(--field);border:1px solid var(--line);border-radius:8px;padding:9px 11px;outline:none}
input:focus{border-color:var(--accent)}
button,.btn{background:var(--panel2);border:1px solid var(--line);border-radius:8px;padding:8px 14px;cursor:pointer;text-decoration:none;display:inline-block}
.primary{background:var(--accent);border-color:var(--accent);color:#fff}
#login{max-width:340px;margin:12vh auto 0;background:var(--panel);border:1px solid var(--line);border-radius:14px;padding:24px}
#login h1{margin:0 0 8px;font-size:20px}
#login p{color:var(--muted);margin:0 0 16px}
#login form{display:flex;flex-direction:column;gap:10px}
.msg{min-height:1.2em;color:var(--err)}
header{position:sticky;top:0;z-index:2;display:flex;gap:12px;align-items:center;padding:12px 18px;background:var(--panel);border-bottom:1px solid var(--line)}
.brand{font-weight:600;white-space:nowrap}.brand span{color:var(--muted);font-weight:400;margin-left:6px}
#searchForm{flex:1;display:flex;gap:8px}#searchForm input{flex:1;min-width:0}
#status{padding:12px 18px;color:var(--muted)}#status.error{color:var(--err)}
#grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(220px,1fr));gap:14px;padding:0 18px 24px}
.card{background:var(--panel);border:1px solid var(--line);border-radius:10px;overflow:hidden;cursor:pointer}
.thumb{position:relative;aspect-ratio:16/9;background:#000}.thumb img{width:100%;height:100%;object-fit:cover;display:block}
.badge{position:absolute;right:6px;bottom:6px;background:rgba(0,0,0,.7);border-radius:5px;padding:1px 6px;font-size:12px}
.meta{padding:8px 10px}.name{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}.sub{color:var(--faint);font-size:12px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
dialog{max-width:960px;width:calc(100% - 32px);background:var(--panel);color:var(--text);border:1px solid var(--line);border-radius:14px;padding:0}
dialog::backdrop{background:rgba(0,0,0,.6)}
#media{background:#000;display:flex;justify-content:center}#media img,#media video{max-width:100%;max-height:62vh;display:block}
.vbody{padding:14px 16px;display:flex;flex-direction:column;gap:8px}
#warn{color:var(--err)}.actions{display:flex;gap:8px;flex-wrap:wrap}
@media (max-width:600px){header{flex-wrap:wrap}#searchForm{order:3;flex-basis:100%}#grid{grid-template-columns:repeat(auto-fill,minmax(150px,1fr))}}
</style>
</head>
<body>
<section id="login" hidden>
<h1 data-t="title"></h1>
<p data-t="loginHint"></p>
<form id="loginForm">
<input id="code" type="password" required autocomplete="current-password" data-ph="codePh">
<button class="primary" type="submit" data-t="enter"></button>
<div id="loginMsg" class="msg"></div>
</form>
</section>
<section id="app" hidden>
<header>
<div class="brand">Tovimar<span data-t="shared"></span></div>
<form id="searchForm">
<input id="q" type="search" required autocomplete="off" data-ph="placeholder">
<button class="primary" type="submit" data-t="search"></button>
</form>
<button id="logout" type="button" data-t="logout"></button>
</header>
<div id="status" hidden></div>
<div id="grid"></div>
</section>
<dialog id="viewer">
<div id="media"></div>
<div class="vbody">
<div id="vname" class="name"></div>
<div id="vsub" class="sub"></div>
<div id="warn" hidden></div>
<div class="actions">
<a id="clipLink" class="btn primary" download></a>
<a id="fileLink" class="btn" download></a>
<button id="closeBtn" type="button" data-t="close"></button>
</div>
</div>
</dialog>
<script>
(function(){
"use strict";
var T={
en:{title:"Tovimar",shared:"Shared library",loginHint:"Enter the access code from the Tovimar host to search this library.",enter:"Enter",search:"Search",logout:"Sign out",placeholder:"Describe a shot, e.g. sunset over the ocean",codePh:"Access code",idle:"Search the shared library by describing what you're looking for.",searching:"Searching…",none:"No results.",clip:"Download clip",file:"Download original",close:"Close",noPlay:"This browser can't play this format. Download it instead.",missing:"This file is not available on the host right now.",wrong:"Wrong access code.",tooMany:"Too many wrong codes. Try again in 10 minutes.",offline:"Can't reach the Tovimar host.",short:"Type at least 2 characters."},
zh:{title:"Tovimar",shared:"共享媒体库",loginHint:"输入 Tovimar 主机上显示的访问码，即可搜索此媒体库。",enter:"进入",search:"搜索",logout:"退出",placeholder:"描述你要找的画面，例如：海边日落",codePh:"访问码",idle:"用一句话描述你要找的画面，搜索共享媒体库。",searching:"搜索中…",none:"没有结果。",clip:"下载片段",file:"下载原文件",close:"关闭",noPlay:"浏览器无法播放此格式，请直接下载。",missing:"主机上暂时无法读取此文件。",wrong:"访问码错误。",tooMany:"错误次数过多，请 10 分钟后再试。",offline:"无法连接 Tovimar 主机。",short:"至少输入 2 个字符。"},
es:{title:"Tovimar",shared:"Biblioteca compartida",loginHint:"Introduce el código de acceso del equipo con Tovimar para buscar en esta biblioteca.",enter:"Entrar",search:"Buscar",logout:"Salir",placeholder:"Describe una toma, p. ej. atardecer sobre el mar",codePh:"Código de acceso",idle:"Busca en la biblioteca compartida describiendo lo que necesitas.",searching:"Buscando…",none:"Sin resultados.",clip:"Descargar fragmento",file:"Descargar original",close:"Cerrar",noPlay:"Este navegador no puede reproducir este formato. Descárgalo.",missing:"Este archivo no está disponible en el equipo ahora mismo.",wrong:"Código incorrecto.",tooMany:"Demasiados intentos. Vuelve a probar en 10 minutos.",offline:"No se puede conectar con Tovimar.",short:"Escribe al menos 2 caracteres."},
de:{title:"Tovimar",shared:"Geteilte Mediathek",loginHint:"Gib den Zugangscode vom Tovimar-Rechner ein, um diese Mediathek zu durchsuchen.",enter:"Öffnen",search:"Suchen",logout:"Abmelden",placeholder:"Beschreibe eine Aufnahme, z. B. Sonnenuntergang am Meer",codePh:"Zugangscode",idle:"Durchsuche die geteilte Mediathek, indem du beschreibst, was du suchst.",searching:"Suche…",none:"Keine Ergebnisse.",clip:"Clip herunterladen",file:"Original herunterladen",close:"Schließen",noPlay:"Dieser Browser kann das Format nicht abspielen. Bitte herunterladen.",missing:"Diese Datei ist auf dem Rechner gerade nicht verfügbar.",wrong:"Falscher Zugangscode.",tooMany:"Zu viele Fehlversuche. Versuche es in 10 Minuten erneut.",offline:"Tovimar-Rechner nicht erreichbar.",short:"Mindestens 2 Zeichen eingeben."}
};
var params=new URLSearchParams(location.search);
var lang=String(params.get("lang")||navigator.language||"en").slice(0,2).toLowerCase();
var texts=T[lang]||T.en;
function t(k){return (k in texts)?texts[k]:(k in T.en)?T.en[k]:k;}
document.documentElement.lang=lang;
function $(id){return document.getElementById(id);}
document.querySelectorAll("[data-t]").forEach(function(el){el.textContent=t(el.getAttribute("data-t"));});
document.querySelectorAll("[data-ph]").forEach(function(el){el.placeholder=t(el.getAttribute("data-ph"));});

var counter=0;
function show(view){
  $("login").hidden=view!=="login";$("app").hidden=view!=="app";
  if(view==="login")$("code").focus();else $("q").focus();
}
function setStatus(text,isError){
  var s=$("status");s.textContent=text||"";s.hidden=!text;s.classList.toggle("error",!!isError);
}
function clear(el){while(el.firstChild)el.removeChild(el.firstChild);}
function post(path,body){
  return fetch(path,{method:"POST",credentials:"same-origin",headers:{"Content-Type":"application/json"},body:JSON.stringify(body||{})})
    .then(function(r){return r.text().then(function(txt){var data={};try{data=JSON.parse(txt);}catch(e){}if(!data||typeof data!=="object")data={};return {status:r.status,data:data};});});
}
function timeLabel(sec){var n=Math.max(0,Math.round(Number(sec)||0));var s=n%60;return Math.floor(n/60)+":"+(s<10?"0":"")+s;}
function keyPath(prefix,key){return prefix+encodeURIComponent(String(key));}
function el(tag,cls){var e=document.createElement(tag);if(cls)e.className=cls;return e;}

function showResults(results){
  var grid=$("grid");clear(grid);
  if(!results.length){setStatus(t("none"));return;}
  setStatus("");
  results.forEach(function(r){
    var card=el("div","card");card.tabIndex=0;card.title=String(r.name||"");
    var th=el("div","thumb");
    if(r.thumb){var img=el("img");img.alt="";img.loading="lazy";img.src=keyPath("/t/",r.thumb);th.appendChild(img);}
    if(!r.image){var b=el("span","badge");b.textContent=timeLabel(r.start)+" - "+timeLabel(r.end);th.appendChild(b);}
    var meta=el("div","meta");var nm=el("div","name");nm.textContent=String(r.name||"");
    var sub=el("div","sub");sub.textContent=r.speech?"\u201c"+r.speech+"\u201d":(r.caption||r.folder||"");
    meta.appendChild(nm);meta.appendChild(sub);card.appendChild(th);card.appendChild(meta);
    card.addEventListener("click",function(){openViewer(r);});
    card.addEventListener("keydown",function(e){if(e.key==="Enter")openViewer(r);});
    grid.appendChild(card);
  });
}

function openViewer(r){
  var media=$("media");clear(media);var warn=$("warn");warn.hidden=true;warn.textContent="";
  var fileUrl=keyPath("/m/",r.file);
  if(r.image){
    var img=el("img");img.alt=String(r.name||"");var fell=false;
    img.addEventListener("error",function(){if(!fell&&r.thumb){fell=true;img.src=keyPath("/t/",r.thumb);}});
    img.src=fileUrl;media.appendChild(img);
  }else{
    var v=el("video");v.controls=true;v.playsInline=true;v.preload="metadata";
    if(r.thumb)v.poster=keyPath("/t/",r.thumb);
    v.addEventListener("error",function(){
      fetch(fileUrl,{headers:{Range:"bytes=0-0"},credentials:"same-origin"}).then(function(res){
        warn.textContent=t(res.status===404?"missing":"noPlay");warn.hidden=false;
      },function(){warn.textContent=t("offline");warn.hidden=false;});
    });
    v.src=fileUrl+"#t="+Number(r.start).toFixed(2)+","+Number(r.end).toFixed(2);
    media.appendChild(v);
    var p=v.play();if(p&&p.catch)p.catch(function(){});
  }
  $("vname").textContent=String(r.name||"");
  $("vsub").textContent=[r.speech?"\u201c"+r.speech+"\u201d":"",r.caption||""].filter(Boolean).join(" \u00b7 ");
  var clip=$("clipLink"),file=$("fileLink");
  if(r.image){clip.hidden=true;clip.removeAttribute("href");}
  else{clip.hidden=false;clip.textContent=t("clip")+" ("+timeLabel(r.start)+" - "+timeLabel(r.end)+")";
    clip.href=keyPath("/d/",r.file)+"?start="+Number(r.start).toFixed(3)+"&end="+Number(r.end).toFixed(3);}
  file.textContent=t("file");file.href=keyPath("/d/",r.file);file.classList.toggle("primary",!!r.image);
  $("viewer").showModal();
}
function closeViewer(){
  var v=$("media").querySelector("video");
  if(v){v.pause();v.removeAttribute("src");v.load();}
  var d=$("viewer");if(d.open)d.close();
}
$("closeBtn").addEventListener("click",closeViewer);
$("viewer").addEventListener("cancel",function(e){e.preventDefault();closeViewer();});
$("viewer").addEventListener("click",function(e){if(e.target===$("viewer"))closeViewer();});

$("loginForm").addEventListener("submit",function(e){
  e.preventDefault();var msg=$("loginMsg");
  post("/api/login",{code:$("code").value}).then(function(a){
    if(a.data.ok===true){$("code").value="";msg.textContent="";show("app");setStatus(t("idle"));}
    else msg.textContent=t(a.status===429?"tooMany":"wrong");
  },function(){msg.textContent=t("offline");});
});
$("searchForm").addEventListener("submit",function(e){
  e.preventDefault();var q=$("q").value.trim();
  if(q.length<2){setStatus(t("short"));return;}
  var mine=++counter;clear($("grid"));setStatus(t("searching"));
  post("/api/search",{query:q}).then(function(a){
    if(mine!==counter)return;
    if(a.status===401){show("login");return;}
    if(a.status===503&&a.data.code==="restarted"){location.reload();return;}
    if(a.status!==200){setStatus(typeof a.data.error==="string"?a.data.error:t("offline"),true);return;}
    showResults(Array.isArray(a.data.results)?a.data.results:[]);
  },function(){if(mine===counter)setStatus(t("offline"),true);});
});
$("logout").addEventListener("click",function(){
  function out(){clear($("grid"));setStatus("");show("login");}
  post("/api/logout",{}).then(out,out);
});
fetch("/api/me",{credentials:"same-origin"}).then(function(r){return r.json();}).then(function(me){
  if(me&&me.authed===true){show("app");setStatus(t("idle"));}else show("login");
},function(){show("login");$("loginMsg").textContent=t("offline");});
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The view points at a literal with static storage, so it stays valid for the whole run and needs
// no copy. The literal ends at the first closing parenthesis followed by PAGE and a quote, so the
// document must not contain that sequence. A text key is looked up in the chosen language, then in
// English, and otherwise shown as the key itself, so a new key belongs at least in the English
// table. When a video fails, the script requests its first byte to tell a missing file (404) from
// a format the browser cannot play.
std::string_view share_page_html() { return page; }

}  // namespace tovimar::share
