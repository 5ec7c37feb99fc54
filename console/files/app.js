// The console: talks to the gateway that served it, on the same origin. Every value from the
// database is put in the page as text (textContent), never as markup.
'use strict';

(function () {
    const DrawnRows = 1000;
    const HistoryLength = 50;
    const HistoryKey = 'dbgateway.console.history';
    const TokenKey = 'dbgateway.console.token';
    // The gateway's own 401 answers that do not ask for a token: a failed login, and a
    // statement before any login.
    const LoginFailedMessage = 'Db Login Error, Not Authorised';
    const NotLoggedIn = 'Db Not Logged In';

    const $ = (id) => document.getElementById(id);

    // The last answer with rows, for the downloads: its text as it came, and its parsed form.
    let lastAnswer = null;

    function token() {
        return sessionStorage.getItem(TokenKey) || '';
    }

    function showTokenForm() {
        $('token-form').hidden = false;
    }

    // A request to the gateway; the token, once one is set, goes with every request.
    async function call(method, path, message) {
        const headers = {};
        const init = { method: method, headers: headers, cache: 'no-store' };
        if (token())
            headers['Authorization'] = 'Bearer ' + token();
        if (message !== undefined) {
            headers['Content-Type'] = 'application/json';
            init.body = JSON.stringify(message);
        }
        const response = await fetch(path, init);
        const text = await response.text();
        let json = null;
        try {
            json = JSON.parse(text);
        } catch (e) {
            json = null;
        }
        // Any other 401 is the gateway asking for a token.
        const loginAnswer = text === NotLoggedIn || (json && json.Message === LoginFailedMessage);
        if (response.status === 401 && (!loginAnswer || response.headers.has('WWW-Authenticate')))
            showTokenForm();
        return { response: response, text: text, json: json };
    }

    function describe(answer) {
        if (answer.json && typeof answer.json.Message === 'string')
            return answer.json.Message;
        return 'HTTP ' + answer.response.status + (answer.text ? ': ' + answer.text : '');
    }

    // --- health ---------------------------------------------------------------------------

    async function refreshHealth() {
        const health = $('health');
        try {
            const answer = await call('GET', '/health');
            const database = answer.json && answer.json.Database;
            let text;
            let state;
            if (answer.response.status === 200 && database === 'Connected') {
                text = 'Logged in; the database answers.';
                state = 'up';
            } else if (database === 'Not Logged In') {
                text = 'Not logged in.';
                state = 'unknown';
            } else if (database === 'Down') {
                text = 'Logged in, but the database does not answer.';
                state = 'down';
            } else {
                text = describe(answer);
                state = 'down';
            }
            health.textContent = text;
            health.className = 'health ' + state;
        } catch (e) {
            health.textContent = 'The gateway cannot be reached.';
            health.className = 'health down';
        }
    }

    // --- login ----------------------------------------------------------------------------

    async function logIn(event) {
        event.preventDefault();
        const status = $('login-status');
        const message = {
            MessageType: 'Login',
            dbType: Number($('dbType').value),
            serverAdr: $('serverAdr').value,
            serverPort: Number($('serverPort').value) || 0,
            dbName: $('dbName').value,
            dbUserName: $('dbUserName').value,
            dbPassword: $('dbPassword').value,
        };
        status.textContent = 'Logging in…';
        status.className = 'status';
        try {
            const answer = await call('POST', '/login', message);
            const ok = answer.response.status === 200;
            status.textContent = ok ? 'Logged in.' : describe(answer);
            status.className = ok ? 'status ok' : 'status failed';
        } catch (e) {
            status.textContent = 'The gateway cannot be reached.';
            status.className = 'status failed';
        }
        $('dbPassword').value = '';
        refreshHealth();
    }

    function saveToken(event) {
        event.preventDefault();
        const value = $('token').value.trim();
        if (value)
            sessionStorage.setItem(TokenKey, value);
        else
            sessionStorage.removeItem(TokenKey);
        $('token').value = '';
        refreshHealth();
    }

    function forgetToken() {
        sessionStorage.removeItem(TokenKey);
        $('token').value = '';
    }

    // --- history --------------------------------------------------------------------------

    function readHistory() {
        try {
            const list = JSON.parse(localStorage.getItem(HistoryKey) || '[]');
            return Array.isArray(list) ? list.filter((s) => typeof s === 'string') : [];
        } catch (e) {
            return [];
        }
    }

    function remember(sql) {
        const list = readHistory().filter((s) => s !== sql);
        list.unshift(sql);
        localStorage.setItem(HistoryKey, JSON.stringify(list.slice(0, HistoryLength)));
        drawHistory();
    }

    function drawHistory() {
        const list = $('history');
        list.replaceChildren();
        for (const sql of readHistory()) {
            const item = document.createElement('li');
            const button = document.createElement('button');
            button.type = 'button';
            button.className = 'history-entry';
            button.textContent = sql;
            button.title = 'Put it back in the SQL box';
            button.addEventListener('click', () => {
                $('sql').value = sql;
                $('sql').focus();
            });
            item.appendChild(button);
            list.appendChild(item);
        }
    }

    // --- the result -----------------------------------------------------------------------

    function clearResult() {
        $('result').tHead.replaceChildren();
        $('result').tBodies[0].replaceChildren();
        $('error').hidden = true;
        $('downloads').hidden = true;
        $('summary').textContent = '';
        lastAnswer = null;
    }

    function showError(message, code) {
        $('error-message').textContent = message;
        $('error-code').textContent = code || '';
        $('error-code-label').hidden = !code;
        $('error').hidden = false;
    }

    function columnsOf(json) {
        return Array.isArray(json.Columns) ? json.Columns : [];
    }

    function drawTable(json) {
        const columns = columnsOf(json);
        const rows = json.Response;
        const headRow = document.createElement('tr');
        for (const column of columns) {
            const th = document.createElement('th');
            th.scope = 'col';
            const name = document.createElement('span');
            name.className = 'name';
            name.textContent = column.name;
            th.appendChild(name);
            if (column.type) {
                const type = document.createElement('span');
                type.className = 'type';
                type.textContent = column.type;
                th.appendChild(type);
            }
            headRow.appendChild(th);
        }
        $('result').tHead.appendChild(headRow);

        const body = document.createDocumentFragment();
        const drawn = Math.min(rows.length, DrawnRows);
        for (let r = 0; r < drawn; ++r) {
            const row = rows[r];
            const tr = document.createElement('tr');
            for (let c = 0; c < columns.length; ++c) {
                const td = document.createElement('td');
                const value = row[String(c)];
                if (value === null || value === undefined) {
                    td.className = 'null';
                    td.textContent = 'NULL';
                } else {
                    td.textContent = value;
                }
                tr.appendChild(td);
            }
            body.appendChild(tr);
        }
        $('result').tBodies[0].appendChild(body);
        return drawn;
    }

    function plural(n, one, many) {
        return n.toLocaleString('en-US') + ' ' + (n === 1 ? one : many);
    }

    async function run() {
        const sql = $('sql').value;
        if (!sql.trim())
            return;
        const message = { MessageType: 'Query', queryString: sql, columns: true, nulls: true };
        const paramsText = $('params').value.trim();
        if (paramsText) {
            let params;
            try {
                params = JSON.parse(paramsText);
            } catch (e) {
                params = undefined;
            }
            if (!Array.isArray(params)) {
                clearResult();
                showError('Parameters must be a JSON array, such as ["a", 1, null].');
                return;
            }
            message.params = params;
        }

        remember(sql);
        clearResult();
        $('run').disabled = true;
        $('summary').textContent = 'Running…';
        const started = performance.now();
        try {
            const answer = await call('POST', '/runquery', message);
            const ok = answer.response.status === 200 && answer.json
                    && Array.isArray(answer.json.Response);
            if (!ok) {
                const elapsed = Math.round(performance.now() - started);
                $('summary').textContent = 'Failed after ' + elapsed + ' ms.';
                showError(describe(answer), answer.response.headers.get('X-Db-Error-Code'));
                return;
            }
            const drawn = drawTable(answer.json);
            const elapsed = Math.round(performance.now() - started);
            const count = answer.json.Response.length;
            let summary = plural(count, 'row', 'rows') + ' in ' + elapsed + ' ms';
            if (drawn < count)
                summary += '; the first ' + drawn.toLocaleString('en-US')
                        + ' shown, the downloads hold all';
            $('summary').textContent = summary + '.';
            if (columnsOf(answer.json).length > 0) {
                lastAnswer = { text: answer.text, json: answer.json };
                $('downloads').hidden = false;
            }
        } catch (e) {
            $('summary').textContent = '';
            showError('The gateway cannot be reached.');
        } finally {
            $('run').disabled = false;
        }
    }

    // --- downloads ------------------------------------------------------------------------

    // RFC 4180: a field holding a quote, a comma or a line break is quoted, its quotes doubled;
    // NULL is an empty field; every line ends in CRLF; the first line names the columns.
    function csvField(value) {
        if (value === null || value === undefined)
            return '';
        const text = String(value);
        return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
    }

    function toCsv(json) {
        const columns = columnsOf(json);
        const lines = [columns.map((column) => csvField(column.name)).join(',')];
        for (const row of json.Response) {
            const fields = [];
            for (let c = 0; c < columns.length; ++c)
                fields.push(csvField(row[String(c)]));
            lines.push(fields.join(','));
        }
        return lines.join('\r\n') + '\r\n';
    }

    function download(text, type, name) {
        const url = URL.createObjectURL(new Blob([text], { type: type }));
        const link = document.createElement('a');
        link.href = url;
        link.download = name;
        document.body.appendChild(link);
        link.click();
        link.remove();
        // The download has its own copy once it started.
        setTimeout(() => URL.revokeObjectURL(url), 10000);
    }

    // --- wiring ---------------------------------------------------------------------------

    document.addEventListener('DOMContentLoaded', () => {
        $('login-form').addEventListener('submit', logIn);
        $('token-form').addEventListener('submit', saveToken);
        $('token-clear').addEventListener('click', forgetToken);
        $('health-refresh').addEventListener('click', refreshHealth);
        $('run').addEventListener('click', run);
        $('sql').addEventListener('keydown', (event) => {
            if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
                event.preventDefault();
                run();
            }
        });
        $('download-csv').addEventListener('click', () => {
            if (lastAnswer)
                download(toCsv(lastAnswer.json), 'text/csv;charset=utf-8', 'result.csv');
        });
        $('download-json').addEventListener('click', () => {
            if (lastAnswer)
                download(lastAnswer.text, 'application/json', 'result.json');
        });
        $('history-clear').addEventListener('click', () => {
            localStorage.removeItem(HistoryKey);
            drawHistory();
        });
        if (token())
            showTokenForm();
        drawHistory();
        refreshHealth();
    });
})();
