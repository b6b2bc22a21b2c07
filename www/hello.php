<?php
header("Content-Type: text/html; charset=utf-8");
$name = isset($_GET['name']) ? htmlspecialchars($_GET['name']) : 'world';
?>
<!DOCTYPE html>
<html><head><title>PHP on velqor</title></head>
<body>
<h1>Hello, <?= $name ?>!</h1>
<p>Served by <?= htmlspecialchars($_SERVER['SERVER_SOFTWARE'] ?? '') ?> at <?= date('r') ?>.</p>
<form method="get"><input name="name"> <button>Greet</button></form>
</body></html>
