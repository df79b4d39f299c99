<?php
// A PHP application that answers every request with what it read, as JSON: $_GET, $_POST,
// $_FILES, and a JSON body decoded from php://input when the Content-Type says JSON (the test
// most PHP frameworks make: "/json" or "+json" anywhere in the field).

function pairs(array $values, string $prefix = ''): array {
    $out = [];
    foreach ($values as $k => $v) {
        $name = $prefix === '' ? (string)$k : $prefix . '[' . $k . ']';
        if (is_array($v)) {
            $out = array_merge($out, pairs($v, $name));
        } else {
            $out[] = [$name, (string)$v];
        }
    }
    return $out;
}

$json = [];
$errors = [];
$type = $_SERVER['CONTENT_TYPE'] ?? '';
if (str_contains($type, '/json') || str_contains($type, '+json')) {
    $doc = json_decode(file_get_contents('php://input'), true);
    if (is_array($doc)) {
        foreach ($doc as $k => $v) {
            $json[] = [(string)$k, is_string($v) ? $v : gettype($v)];
        }
    } else {
        $errors[] = 'json: ' . json_last_error_msg();
    }
}

$files = [];
foreach ($_FILES as $field) {
    foreach ((array)$field['name'] as $name) {
        $files[] = (string)$name;
    }
}

header('Content-Type: application/json');
echo json_encode(['app' => 'php', 'query' => pairs($_GET), 'json' => $json,
                  'form' => pairs($_POST), 'files' => $files, 'errors' => $errors],
                 JSON_INVALID_UTF8_SUBSTITUTE);
