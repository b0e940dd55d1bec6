// The transcript page. The application calls the functions below (through
// transcriptCalls, with JSON arguments); the page calls back only "log" and
// "metaFor". Everything shown comes from other devices or the network, so
// it is built with DOM calls from data and set as text: no markup of a peer
// is ever parsed here.
"use strict";

(function () {
    // The channel's transport and constructor stay in this closure: nothing
    // else on the page can send to the application, so the page reaches only
    // the two functions published below, never the object behind them nor
    // its inherited members. The engine delivers the application's answers
    // to "qt.webChannelTransport.onmessage" by name, so that one function
    // stays, on an object that cannot send.
    var transport = window.qt && window.qt.webChannelTransport;
    var WebChannel = window.QWebChannel;
    try {
        delete window.qt;
    } catch (e) {
        // Replaced below in any case.
    }
    // qwebchannel.js declares it with "var": it cannot be deleted, only emptied.
    window.QWebChannel = undefined;

    var bridge = null;
    var waiting = [];

    function toBridge(call) {
        if (bridge) {
            call(bridge);
        } else {
            waiting.push(call);
        }
    }

    if (transport && WebChannel) {
        new WebChannel(transport, function (channel) {
            bridge = channel.objects.chat;
            var calls = waiting;
            waiting = [];
            calls.forEach(function (call) {
                call(bridge);
            });
        });
        var receiver = Object.freeze({
            onmessage: function (message) {
                transport.onmessage(message);
            },
        });
        Object.defineProperty(window, "qt", {
            value: Object.freeze({ webChannelTransport: receiver }),
            writable: false,
            configurable: false,
        });
    }

    var published = Object.freeze({
        log: function (text) {
            var line = String(text);
            toBridge(function (b) {
                b.log(line);
            });
        },
        // The answer (true when a lookup started) comes to `answer`, if
        // given: the application answers asynchronously.
        metaFor: function (url, messageID, answer) {
            var u = String(url);
            var id = String(messageID);
            toBridge(function (b) {
                b.metaFor(u, id, function (started) {
                    if (typeof answer === "function") {
                        answer(started === true);
                    }
                });
            });
        },
    });
    ["chat", "console"].forEach(function (name) {
        Object.defineProperty(window, name, { value: published, writable: false, configurable: false });
    });

    // ---- what a peer's message tree may hold (again: the application has
    // already cut it down to this) ----

    var ELEMENTS = new Set(["p", "div", "br", "span", "b", "strong", "i", "em", "u", "s", "sub", "sup", "code",
        "pre", "blockquote", "ul", "ol", "li", "a", "img"]);
    var MAX_DEPTH = 64;

    function str(value) {
        return typeof value === "string" ? value : "";
    }

    function isObject(value) {
        return value !== null && typeof value === "object" && !Array.isArray(value);
    }

    function hasScheme(url, schemes) {
        var low = url.toLowerCase();
        for (var i = 0; i < url.length; i++) {
            var c = url.charCodeAt(i);
            if (c <= 0x20 || c === 0x7f) {
                return false;
            }
        }
        return schemes.some(function (scheme) {
            return low.indexOf(scheme) === 0;
        });
    }

    function isLink(url) {
        return hasScheme(url, ["http://", "https://", "mailto:", "thtp://"]);
    }

    function isWebLink(url) {
        return hasScheme(url, ["http://", "https://"]);
    }

    function isPicture(url) {
        return hasScheme(url, ["thtp://"]);
    }

    var BAD_STYLE = /[@\\\/;:{}<>!]|url\(|expression\(|image-set|element\(/i;

    function applyStyle(element, style) {
        if (!isObject(style)) {
            return;
        }
        Object.keys(style).forEach(function (property) {
            var value = style[property];
            if (!/^[a-z-]{1,40}$/.test(property) || typeof value !== "string" || value.length > 200
                || BAD_STYLE.test(value)) {
                return;
            }
            element.style.setProperty(property, value);
        });
    }

    // Web addresses written as plain text become links (built as elements,
    // never parsed as markup), so they open on a click and get previews.
    var WEB_ADDRESS = /https?:\/\/[^\s<>"'`\u0000-\u001f\u007f]+/gi;

    function appendText(parent, text, inLink) {
        if (inLink) {
            parent.appendChild(document.createTextNode(text));
            return;
        }
        var from = 0;
        var match;
        WEB_ADDRESS.lastIndex = 0;
        while ((match = WEB_ADDRESS.exec(text)) !== null) {
            // Sentence punctuation after an address is not part of it.
            var url = match[0].replace(/[.,;:!?)\]}]+$/, "");
            if (!url.length || !isWebLink(url)) {
                continue;
            }
            if (match.index > from) {
                parent.appendChild(document.createTextNode(text.slice(from, match.index)));
            }
            var link = document.createElement("a");
            link.setAttribute("href", url);
            link.setAttribute("rel", "noreferrer noopener");
            link.textContent = url;
            parent.appendChild(link);
            from = match.index + url.length;
            WEB_ADDRESS.lastIndex = from;
        }
        if (from < text.length) {
            parent.appendChild(document.createTextNode(text.slice(from)));
        }
    }

    function buildNode(node, parent, depth, inLink) {
        if (!isObject(node)) {
            return;
        }
        if (typeof node.text === "string") {
            appendText(parent, node.text, inLink);
            return;
        }
        var tag = str(node.t);
        var children = Array.isArray(node.c) ? node.c : [];
        if (!ELEMENTS.has(tag) || depth > MAX_DEPTH) {
            // Not ours to show as an element: its text still counts.
            children.forEach(function (child) {
                buildNode(child, parent, depth, inLink);
            });
            return;
        }
        var attributes = isObject(node.a) ? node.a : {};
        var element = document.createElement(tag);
        if (tag === "a") {
            var href = str(attributes.href);
            if (!isLink(href)) {
                children.forEach(function (child) {
                    buildNode(child, parent, depth, inLink);
                });
                return;
            }
            element.setAttribute("href", href);
            element.setAttribute("rel", "noreferrer noopener");
        } else if (tag === "img") {
            var src = str(attributes.src);
            if (!isPicture(src)) {
                return;
            }
            element.setAttribute("src", src);
            element.setAttribute("class", "attachment");
            element.setAttribute("alt", str(attributes.alt));
        }
        applyStyle(element, node.s);
        children.forEach(function (child) {
            buildNode(child, element, depth + 1, inLink || tag === "a");
        });
        parent.appendChild(element);
    }

    function div(className, text) {
        var element = document.createElement("div");
        element.className = className;
        if (text !== undefined) {
            element.textContent = text;
        }
        return element;
    }

    function span(className, text) {
        var element = document.createElement("span");
        element.className = className;
        element.textContent = text;
        return element;
    }

    // ---- the transcripts of this page, one shown at a time ----

    var root = null;
    var transcripts = new Map();
    var current = null;
    var shown = null;
    var highlighted = "";

    function rootElement() {
        if (!root) {
            root = document.getElementById("transcripts");
        }
        return root;
    }

    function makeTranscript(key) {
        var t = {
            key: key,
            element: div("transcript"),
            alert: div("alert"),
            list: div("entries"),
            messages: new Map(),
        };
        t.alert.hidden = true;
        t.element.hidden = true;
        t.element.appendChild(t.alert);
        t.element.appendChild(t.list);
        rootElement().appendChild(t.element);
        transcripts.set(key, t);
        if (!shown) {
            show(t);
        }
        return t;
    }

    function show(t) {
        transcripts.forEach(function (other) {
            other.element.hidden = other !== t;
        });
        shown = t;
    }

    function target() {
        if (!current) {
            current = transcripts.get("") || makeTranscript("");
        }
        return current;
    }

    function useTranscript(key) {
        key = str(key);
        current = transcripts.get(key) || makeTranscript(key);
    }

    function showTranscript(key) {
        key = str(key);
        unmark();
        highlighted = "";
        show(transcripts.get(key) || makeTranscript(key));
        scrollToBottom();
    }

    function removeTranscript(key) {
        var t = transcripts.get(str(key));
        if (!t) {
            return;
        }
        t.element.remove();
        transcripts.delete(t.key);
        if (current === t) {
            current = null;
        }
        if (shown === t) {
            shown = null;
        }
    }

    function clearTranscript() {
        var t = target();
        t.list.replaceChildren();
        t.messages.clear();
        removeAlert();
    }

    function incomingMessage(id, senderHashname, senderName, pictureURL, timestamp, htmlTree, text) {
        var t = target();
        id = str(id);
        if (t.messages.has(id)) {
            return;
        }
        var element = div("message");
        var picture = str(pictureURL);
        if (isPicture(picture)) {
            var img = document.createElement("img");
            img.className = "picture";
            img.setAttribute("alt", "");
            img.setAttribute("src", picture);
            element.appendChild(img);
        } else {
            element.appendChild(div("picture"));
        }
        var content = div("content");
        var header = div("header");
        header.appendChild(span("name", str(senderName)));
        header.appendChild(span("time", str(timestamp)));
        content.appendChild(header);
        var body = div("body");
        if (Array.isArray(htmlTree) && htmlTree.length > 0) {
            htmlTree.forEach(function (node) {
                buildNode(node, body, 0);
            });
        } else {
            body.textContent = str(text);
        }
        content.appendChild(body);
        var message = {
            element: element,
            previews: div("previews"),
            progress: div("attachments"),
            states: div("states"),
            stateByName: new Map(),
            progressByName: new Map(),
        };
        content.appendChild(message.previews);
        content.appendChild(message.progress);
        content.appendChild(message.states);
        element.appendChild(content);
        t.list.appendChild(element);
        t.messages.set(id, message);

        var asked = new Set();
        body.querySelectorAll("a[href]").forEach(function (link) {
            var href = link.getAttribute("href");
            if (isWebLink(href) && !asked.has(href)) {
                asked.add(href);
                published.metaFor(href, id);
            }
        });
        if (t === shown && highlighted) {
            mark(body, highlighted);
        }
    }

    function updateMessage(id, name, state) {
        var message = target().messages.get(str(id));
        if (!message) {
            return;
        }
        message.stateByName.set(str(name), str(state));
        var parts = [];
        message.stateByName.forEach(function (value, who) {
            parts.push(who ? who + ": " + value : value);
        });
        message.states.textContent = parts.join(", ");
    }

    function incomingStatus(name, text) {
        name = str(name);
        text = str(text);
        var line = name && text && text.charAt(0) !== " " ? name + " " + text : name + text;
        target().list.appendChild(div("status", line));
    }

    function showAlert(text) {
        var t = target();
        t.alert.textContent = str(text);
        t.alert.hidden = false;
    }

    function removeAlert() {
        var t = target();
        t.alert.textContent = "";
        t.alert.hidden = true;
    }

    function incomingMetaData(id, url, metadata) {
        var message = target().messages.get(str(id));
        if (!message || !isObject(metadata)) {
            return;
        }
        var card = div("preview");
        var picture = str(metadata.image) || str(metadata.thumbnail_url);
        if (isPicture(picture)) {
            var img = document.createElement("img");
            img.setAttribute("alt", "");
            img.setAttribute("src", picture);
            card.appendChild(img);
        }
        var text = div("text");
        var site = str(metadata.site_name) || str(metadata.provider_name) || str(metadata.author_name);
        if (site) {
            text.appendChild(div("site", site));
        }
        text.appendChild(div("title", str(metadata.title) || str(url)));
        if (str(metadata.description)) {
            text.appendChild(div("description", str(metadata.description)));
        }
        card.appendChild(text);
        message.previews.appendChild(card);
    }

    function size(bytes) {
        if (bytes < 1024) {
            return bytes + " B";
        }
        if (bytes < 1024 * 1024) {
            return (bytes / 1024).toFixed(1) + " KB";
        }
        return (bytes / (1024 * 1024)).toFixed(1) + " MB";
    }

    function attachmentProgress(id, name, bytes, total) {
        var message = target().messages.get(str(id));
        if (!message) {
            return;
        }
        name = str(name);
        var entry = message.progressByName.get(name);
        if (!entry) {
            entry = { element: div("progress"), label: span("file", ""), bar: document.createElement("progress") };
            entry.element.appendChild(entry.label);
            entry.element.appendChild(entry.bar);
            message.progress.appendChild(entry.element);
            message.progressByName.set(name, entry);
        }
        var done = typeof bytes === "number" && bytes >= 0 ? bytes : 0;
        if (typeof total === "number" && total > 0) {
            entry.bar.max = total;
            entry.bar.value = Math.min(done, total);
            entry.label.textContent = name + " (" + size(done) + " of " + size(total) + ")";
        } else {
            entry.bar.removeAttribute("value");
            entry.label.textContent = name + " (" + size(done) + ")";
        }
    }

    // Many calls in a row (a chat's history) scroll once, before the next
    // frame, instead of forcing a layout each.
    var scrollPending = false;

    function scrollToBottom() {
        if (scrollPending) {
            return;
        }
        scrollPending = true;
        window.requestAnimationFrame(function () {
            scrollPending = false;
            window.scrollTo(0, document.documentElement.scrollHeight);
        });
    }

    function clearDebug() {
        var debug = document.getElementById("debug");
        if (debug) {
            debug.replaceChildren();
        }
    }

    // ---- search marks ----

    function unmark() {
        if (!shown) {
            return;
        }
        shown.list.querySelectorAll("mark").forEach(function (m) {
            var parent = m.parentNode;
            parent.replaceChild(document.createTextNode(m.textContent), m);
            parent.normalize();
        });
    }

    function mark(within, text) {
        var needle = text.toLowerCase();
        var walker = document.createTreeWalker(within, NodeFilter.SHOW_TEXT);
        var nodes = [];
        while (walker.nextNode()) {
            nodes.push(walker.currentNode);
        }
        nodes.forEach(function (node) {
            var value = node.nodeValue;
            var low = value.toLowerCase();
            if (low.length !== value.length) {
                return;
            }
            var at = low.indexOf(needle);
            if (at < 0) {
                return;
            }
            var fragment = document.createDocumentFragment();
            var from = 0;
            while (at >= 0) {
                fragment.appendChild(document.createTextNode(value.slice(from, at)));
                var m = document.createElement("mark");
                m.textContent = value.slice(at, at + needle.length);
                fragment.appendChild(m);
                from = at + needle.length;
                at = low.indexOf(needle, from);
            }
            fragment.appendChild(document.createTextNode(value.slice(from)));
            node.parentNode.replaceChild(fragment, node);
        });
    }

    function highlight(text) {
        unmark();
        highlighted = str(text);
        if (shown && highlighted) {
            mark(shown.list, highlighted);
            var first = shown.list.querySelector("mark");
            if (first) {
                first.scrollIntoView({ block: "center" });
            }
        }
    }

    var functions = {
        incomingMessage: incomingMessage,
        updateMessage: updateMessage,
        incomingStatus: incomingStatus,
        showAlert: showAlert,
        removeAlert: removeAlert,
        incomingMetaData: incomingMetaData,
        attachmentProgress: attachmentProgress,
        scrollToBottom: scrollToBottom,
        clearDebug: clearDebug,
        useTranscript: useTranscript,
        showTranscript: showTranscript,
        removeTranscript: removeTranscript,
        clearTranscript: clearTranscript,
        highlight: highlight,
    };

    Object.keys(functions).forEach(function (name) {
        Object.defineProperty(window, name, { value: functions[name], writable: false, configurable: false });
    });

    // [[name, argument...], ...]: only the functions above, each on its own
    // (one failing call does not stop the ones after it).
    function transcriptCalls(calls) {
        if (!Array.isArray(calls)) {
            return;
        }
        calls.forEach(function (call) {
            if (!Array.isArray(call) || typeof call[0] !== "string"
                || !Object.prototype.hasOwnProperty.call(functions, call[0])) {
                return;
            }
            try {
                functions[call[0]].apply(null, call.slice(1));
            } catch (e) {
                published.log("transcript call " + call[0] + " failed: " + e);
            }
        });
    }
    Object.defineProperty(window, "transcriptCalls", { value: transcriptCalls, writable: false, configurable: false });
})();
